// The yardstick of bench/startup.sh: a program that does nothing, linked to the libraries
// the program links (curl, libarchive, OpenSSL, zlib, the C++ runtime) the same way. Its
// start to its exit is what the loader and the C++ runtime cost before any of the program's
// own work; the program's start to its first reply is measured against it.
#include <archive.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <string>

namespace {
// Taken but never called, so the static libraries' code is linked in as in the program,
// and each shared library is needed for a symbol of its own.
void* volatile kept[] = {
    reinterpret_cast<void*>(&curl_easy_init), reinterpret_cast<void*>(&archive_read_new),
    reinterpret_cast<void*>(&SSL_CTX_new), reinterpret_cast<void*>(&zlibVersion)};
}  // namespace

int main(int argc, char**) {
  // A use of the C++ runtime the compiler cannot drop.
  std::string arguments(static_cast<std::size_t>(argc), 'x');
  return kept[0] == nullptr || arguments.empty() ? 1 : 0;
}
