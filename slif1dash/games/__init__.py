"""One parser per telemetry format.

A parser is a pure function ``parse(datagram: bytes, model: Telemetry) ->
Update``: it reads the datagram (and, where a format spreads one car over
several packets, the current model, read only) and returns the fields to
change. A datagram it will not use raises model.Skip; nothing else ever
escapes it, whatever the bytes.
"""
