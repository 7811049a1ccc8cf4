"""The world's PIN-pad reader: keypad.py is the test's side of its keypad (README.md)."""
