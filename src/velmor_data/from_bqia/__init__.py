"""Bloomberg economic calendars and intraday bars."""
