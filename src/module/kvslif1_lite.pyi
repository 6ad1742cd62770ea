"""Drives one SLI-F1 display: 15 RPM LEDs, 6 warning LEDs, a gear digit and
two 4-digit panels. Setters change an image in memory; show_me() sends it.

Displayable characters: 0-9, "-", "r" (lower case), space (blank); "." or ":"
after a character lights that digit's point. Anything else shows as an unlit
digit. Out-of-range LED numbers and states are ignored or clamped silently.

Arguments convert as Python's argument parser does: a wrong type raises
TypeError, an int beyond 32 bits OverflowError, a text with a NUL ValueError,
a text with a lone surrogate UnicodeEncodeError. Only set_gear accepts (and
ignores) keyword arguments.
"""

from typing import Tuple, Union, overload

from typing_extensions import Literal, final

_IntKey = Literal[
    "ticks", "type", "vendor id", "product id", "panel count", "digits", "gear",
    "max rpm led", "max warning led", "max external led", "brightness", "digital",
    "analog", "rumble motor",
]
_TextKey = Literal["version", "name", "firmware", "serial number", "device path"]


@final
class kvengine:
    """One SLI-F1. Destroying the object blanks the display and closes the device."""

    def __init__(self, identity: str = ..., /) -> None:
        """Engine for the SLI-F1 whose identity is "KVE100221" + serial + "964"; "" takes any.

        Keyword arguments are ignored.
        """

    def init(self) -> bool:
        """Find, open and blank the board: True when ready; False (message on stdout) when none is found.

        Once True, it returns True at once without looking at the device again.
        """

    def terminate(self) -> bool:
        """Return True and change nothing; the device closes when the object is destroyed."""

    def show_me(self) -> None:
        """Send the whole display image to the board in one write; does nothing without an open board."""

    def set_gear(self, gear: Union[str, int], decimal_point: object = ..., /) -> None:
        """Gear digit: first ASCII character of a text ("" gives "0"), or a character code.

        An int 0..9 shows that digit, 48..57 the digits "0".."9"; above 128 it
        is taken minus 128 with the point lit (133 is "5."). A true
        decimal_point lights the point. Raises TypeError for other types;
        keyword arguments are ignored.
        """

    def set_left_panel(self, text: str, /) -> None:
        """Left panel: the first 4 characters of text; "" or over 12 bytes shows "-.---"."""

    def set_right_panel(self, text: str, /) -> None:
        """Right panel: the first 4 characters of text; "" or over 12 bytes shows "-.---"."""

    def set_rpm_led(self, led: int, state: int, /) -> None:
        """RPM LED 1..15: state 1 lights it, any other state turns it off; other numbers are ignored."""

    def set_warning_led(self, led: int, state: int, /) -> None:
        """Warning LED 1..6: state clamped to 0..1, so any positive state lights it; other numbers are ignored."""

    def set_external_led(self, led: int, state: int, /) -> None:
        """Not in this edition: prints a notice for LEDs 1..5, changes nothing."""

    def set_brightness(self, brightness: int, /) -> None:
        """Not in this edition: prints a notice, the brightness stays 255."""

    @overload
    def get_device_info(self, key: _TextKey, /) -> str: ...
    @overload
    def get_device_info(self, key: _IntKey, /) -> int: ...
    @overload
    def get_device_info(self, key: str, /) -> Union[int, str]:
        """One of 19 facts about the module or the board, by key (ASCII case ignored).

        Raises ValueError for an unknown key or a key that is not a str.
        """

    def get_module(self) -> object:
        """A capsule named "module.key" with the address of the engine's device-search block."""

    def get_input_data(self) -> Tuple[int, int, int, int, int]:
        """Not in this edition: prints a notice and returns (-3, 0, 0, 0, 0)."""

    def start_input_listener(self) -> None:
        """Not in this edition: prints a notice."""

    def stop_input_listener(self) -> None:
        """Not in this edition: prints a notice."""
