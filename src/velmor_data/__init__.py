"""velmor_data: market data helpers for analysts and trading tools.

The modules are native extensions; import them by their full path, e.g.
``from velmor_data._clockwork import is_intraday_freq``.
"""

__version__ = "0.1.0"
