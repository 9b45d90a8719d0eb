// Test certificates for the stand-in service over HTTPS.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kalvero::sandbox {

// Writes DIR/ca.pem (a fresh certificate authority), DIR/cert.pem (a server certificate signed
// by it for IP 127.0.0.1 and DNS localhost) and DIR/key.pem (the server's private key, mode
// 0600). The authority's own key is never written: the CA can sign nothing else.
std::expected<void, std::string> make_certificates(const std::filesystem::path& dir);

}  // namespace kalvero::sandbox
