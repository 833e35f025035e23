"""What the shared session tests need to know of each realtime backend."""

from dataclasses import dataclass
from typing import Callable

from .conftest import KEY
from .fakes import b64, sorted_compact


@dataclass
class Backend:
    name: str
    path: str
    closed_text: str
    # The client message that carries one audio chunk, as exact text.
    audio_message: Callable[[bytes], str]
    # A service message carrying audio for the client.
    audio_reply: Callable[[bytes], str]
    # Whether a configuration message comes first.
    first_message: bool
    extra_settings: dict

    def settings(self, fake, **more):
        s = {"base_url": fake.url(self.path), "api_key": KEY, "ca_pem": fake.ca_pem, **self.extra_settings}
        s.update(more)
        return s


OPENAI = Backend(
    name="openai_realtime",
    path="/v1/realtime",
    closed_text="openai realtime: stream closed",
    audio_message=lambda d: sorted_compact({"type": "input_audio_buffer.append", "audio": b64(d)}),
    audio_reply=lambda d: sorted_compact({"type": "response.audio.delta", "delta": b64(d)}),
    first_message=True,
    extra_settings={},
)

GEMINI = Backend(
    name="gemini_live",
    path="/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent",
    closed_text="gemini live: stream closed",
    audio_message=lambda d: sorted_compact(
        {"realtime_input": {"media_chunks": [{"mime_type": "audio/pcm;rate=16000", "data": b64(d)}]}}
    ),
    audio_reply=lambda d: sorted_compact(
        {"serverContent": {"modelTurn": {"parts": [{"inlineData": {"mimeType": "audio/pcm", "data": b64(d)}}]}}}
    ),
    first_message=True,
    extra_settings={},
)

CONVAI = Backend(
    name="elevenlabs",
    path="/v1/convai/conversation",
    closed_text="convai: stream closed",
    audio_message=lambda d: '{"user_audio_chunk":"' + b64(d) + '"}',
    audio_reply=lambda d: sorted_compact({"type": "audio", "audio_event": {"audio_base_64": b64(d)}}),
    first_message=False,
    extra_settings={"agent_id": "agent-1"},
)

ALL = [OPENAI, GEMINI, CONVAI]
