"""The bridge's tests are pure Python: no built module, no emulated devices.

They run under the suite's umockdev wrapper like the rest, and also alone:
    /usr/bin/python3 -m pytest tests/python/bridge -q
"""
import pytest


@pytest.fixture(scope="session", autouse=True)
def mock_environment():
    """Overrides the suite's check for the device emulation, which nothing here needs."""
