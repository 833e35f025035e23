"""velto_agents: building blocks for AI agents with a compiled core."""

from . import _native
from ._native import __version__

# The exception classes name this package as their module (their
# `__module__` is "velto_agents"), so they are its attributes too: pickle
# finds a class by that name, which is how an error raised in another process
# (a ProcessPoolExecutor worker, multiprocessing) reaches its caller. The
# package's MemoryError is its own class, not the built-in one.
AgentError = _native.errors.AgentError
RegistryError = _native.errors.RegistryError
BudgetExhausted = _native.errors.BudgetExhausted
ToolError = _native.errors.ToolError
StrategyError = _native.errors.StrategyError
WorkflowError = _native.errors.WorkflowError
HarnessError = _native.errors.HarnessError
EvalError = _native.errors.EvalError
MemoryError = _native.errors.MemoryError
ParserError = _native.errors.ParserError
CacheError = _native.errors.CacheError

# Not in __all__: a star import would put the package's MemoryError in place
# of the built-in one.
__all__ = ["_native", "__version__"]
