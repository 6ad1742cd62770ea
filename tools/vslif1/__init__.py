"""The virtual SLI-F1: an emulated board for tests and for dashboard development.

device.py holds the one description of the device; everything that emulates an
SLI-F1 builds it from there.
"""
