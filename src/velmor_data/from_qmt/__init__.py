"""Big QMT bridge client and financial field map."""
