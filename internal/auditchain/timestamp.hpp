// RFC 3161 time stamps for anchors: the request, the acceptance rules for
// the answer, and the full verification of the token.
//
// BuildTimestampRequest encodes a TimeStampReq (version 1, SHA-256 imprint,
// the nonce when non-zero, certReq TRUE) byte for byte. CheckTimestampResponse
// reads the TimeStampResp and returns the token exactly as received.
// VerifyTimestampResponse then checks what a token is worth: its CMS
// signature and certificate chain against the trusted TSA certificates, the
// nonce and the message imprint of our request. A token that does not pass
// is never reported as a good time stamp.
//
// Pure functions (the CA file is read on each verification), safe on any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::auditchain {

// DER request for the 32-byte `digest`; `nonce` 0 leaves the nonce out.
Result<std::string> BuildTimestampRequest(const std::array<uint8_t, 32>& digest, int64_t nonce);

// The token's complete DER encoding, or one of
//   "tsa: Antwort nicht lesbar: <reason>", "tsa: Antwort hat Restdaten",
//   "tsa: abgelehnt (Status <n>)", "tsa: kein Zeitstempel-Token in der Antwort",
//   "tsa: Token bezieht sich nicht auf den Anker-Digest".
Result<std::string> CheckTimestampResponse(std::string_view response, const std::array<uint8_t, 32>& digest);

// Verifies `response` as the answer to `request` (both DER): signature and
// chain against the certificates in `ca_file` (PEM; empty: the system's
// trust store), signer certificate purpose, nonce and imprint. Errors read
// "tsa: Zeitstempel nicht verifiziert: <reason>".
Status VerifyTimestampResponse(std::string_view response, std::string_view request, const std::string& ca_file);

}  // namespace pellomar::auditchain
