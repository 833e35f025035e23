"""velto_agents: building blocks for AI agents with a compiled core."""

from . import _native
from ._native import __version__

__all__ = ["_native", "__version__"]
