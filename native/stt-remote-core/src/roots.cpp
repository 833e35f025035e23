// The public root certificates, embedded from the build machine's CA bundle.
#include "velto/stt-remote-core/http.hpp"

// Copies the bundle file, at build time, into read-only data, aligned to 16 bytes. Two hidden
// symbols mark its start and end, so they stay out of the exported symbol table.
asm(".pushsection .rodata,\"a\"\n"
    ".balign 16\n"
    ".globl velto_remote_ca_roots_begin\n"
    ".hidden velto_remote_ca_roots_begin\n"
    "velto_remote_ca_roots_begin:\n"
    ".incbin \"" VELTO_CA_BUNDLE_PATH "\"\n"
    ".globl velto_remote_ca_roots_end\n"
    ".hidden velto_remote_ca_roots_end\n"
    "velto_remote_ca_roots_end:\n"
    ".popsection\n");

extern "C" const char velto_remote_ca_roots_begin[];
extern "C" const char velto_remote_ca_roots_end[];

namespace velto::stt {

// The length is the distance between the two markers, so the view covers exactly the embedded
// bytes.
std::string_view builtin_roots() noexcept {
  return {velto_remote_ca_roots_begin,
          static_cast<std::size_t>(velto_remote_ca_roots_end - velto_remote_ca_roots_begin)};
}

}  // namespace velto::stt
