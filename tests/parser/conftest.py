import asyncio

import pytest

from velto_agents._native import errors, parser


@pytest.fixture
def parse():
    """Runs parser.parse(text) to completion on a new loop and returns its result."""

    def parse(p, text):
        async def main():
            return await p.parse(text)

        return asyncio.run(main())

    return parse


@pytest.fixture
def parse_error(parse):
    """The message of the AgentError that parser.parse(text) raises."""

    def parse_error(p, text):
        with pytest.raises(errors.AgentError) as info:
            parse(p, text)
        assert type(info.value) is errors.AgentError
        return str(info.value)

    return parse_error
