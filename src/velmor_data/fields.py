"""Column vocabularies of historical bar frames.

``VENDOR_BAR_TO_PX`` renames a vendor's lower-case bar columns (and its trade
count columns) to Bloomberg-style ``PX_*`` fields and ``NUM_TRDS``;
``PX_TO_OHLCV`` renames ``PX_*`` fields to plain open/high/low/close/volume
columns. Both are read by ``velmor_data.coerce``.
"""

PX_TO_OHLCV = {
    "PX_OPEN": "open",
    "PX_HIGH": "high",
    "PX_LOW": "low",
    "PX_LAST": "close",
    "PX_VOLUME": "volume",
}

VENDOR_BAR_TO_PX = {
    "open": "PX_OPEN",
    "high": "PX_HIGH",
    "low": "PX_LOW",
    "close": "PX_LAST",
    "volume": "PX_VOLUME",
    "num_trades": "NUM_TRDS",
    "num_trds": "NUM_TRDS",
    "num_events": "NUM_TRDS",
    "numEvents": "NUM_TRDS",
}
