"""orvane: signal-processing building blocks for digital communication receivers.

Modules: agc, track, spectral, acquire, ber, coding (each imported on its own),
and telemetry, the probe-record reader the objects can be attached to.
"""
