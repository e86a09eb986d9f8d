"""A short tour of velmor_data on data it makes itself."""
import velmor_data._clockwork as cw

print("velmor_data tour")
print("_clockwork:", cw.__doc__)
