/*
 * Writes the DER bytes of a time-stamp request, takes the token out of an answer, and lets OpenSSL
 * verify the answer against the request. The first two steps rest on small readers and writers for
 * single DER elements; the third parses the same bytes again with OpenSSL. Requests are built from
 * the inside out, because an element's length is known only when its contents are complete.
 * CheckTimestampResponse looks at structure, status and the presence of the digest bytes, so
 * signature, nonce and imprint field are decided in VerifyTimestampResponse alone.
 */
#include "internal/auditchain/timestamp.hpp"

#include <openssl/err.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>

#include "internal/platform/base/format.hpp"

namespace pellomar::auditchain {

namespace {

// SEQUENCE { OID 2.16.840.1.101.3.4.2.1 (SHA-256), NULL }
constexpr unsigned char kSha256AlgID[] = {0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};

// Lengths below 128 take one byte. Longer ones take a byte with the top bit set and the count of
// length bytes, then the length with its highest byte first: 300 is 0x012c and gives 82 01 2c. The
// loop collects the bytes lowest first, so they are written out backwards.
void put_length(std::string& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  unsigned char buf[8];
  int k = 0;
  while (n > 0) {
    buf[k++] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | k));
  while (k > 0) out.push_back(static_cast<char>(buf[--k]));
}

// `content` must not point into `out`, which may move its buffer while it grows.
void put_tlv(std::string& out, unsigned char tag, std::string_view content) {
  out.push_back(static_cast<char>(tag));
  put_length(out, content.size());
  out.append(content);
}

// The minimal two's-complement bytes of v.
std::string integer_bytes(int64_t v) {
  std::string b;
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xff));
  size_t i = 0;
  while (i + 1 < b.size()) {
    const auto c0 = static_cast<unsigned char>(b[i]), c1 = static_cast<unsigned char>(b[i + 1]);
    // A leading byte is dropped while it merely repeats the sign bit of the next one. 5 ends as
    // 05, but 128 stays 00 80, since 80 alone would read as -128. The loop keeps at least one
    // byte, so 0 gives 00.
    if ((c0 == 0x00 && !(c1 & 0x80)) || (c0 == 0xff && (c1 & 0x80))) {
      ++i;
    } else {
      break;
    }
  }
  return b.substr(i);
}

// One DER element: tag byte, contents, and the whole encoding.
struct Tlv {
  unsigned char tag = 0;
  // Both views point into the buffer that was read, which must outlive the element.
  std::string_view content;
  std::string_view whole;
};

// Reads one element at the start of `in`; `in` is advanced past it.
Status read_tlv(std::string_view& in, Tlv& out) {
  // On an error neither `in` nor `out` is changed, as both are assigned only after the last check.
  if (in.size() < 2) return Error("asn1: syntax error: data truncated");
  const auto tag = static_cast<unsigned char>(in[0]);
  // Five set low bits announce a tag number in further bytes, which the one-byte `tag` could not
  // hold.
  if ((tag & 0x1f) == 0x1f) return Error("asn1: syntax error: high-tag-number form not supported");
  size_t pos = 1;
  const auto first = static_cast<unsigned char>(in[pos++]);
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else if (first == 0x80) {
    return Error("asn1: syntax error: indefinite length found (not DER)");
  } else {
    const size_t k = first & 0x7f;
    if (k > 4) return Error("asn1: structure error: length too large");
    if (in.size() < pos + k) return Error("asn1: syntax error: data truncated");
    for (size_t i = 0; i < k; ++i) len = len << 8 | static_cast<unsigned char>(in[pos++]);
    // DER allows only the shortest form. 81 05 is refused because 5 fits in the single-byte form,
    // and 82 00 ff because its first length byte is zero.
    if (len < 0x80 || (k > 1 && (len >> ((k - 1) * 8)) == 0)) {
      return Error("asn1: structure error: non-minimal length");
    }
  }
  // `pos` never exceeds the input size here, so the subtraction cannot wrap, whatever length the
  // element claims.
  if (in.size() - pos < len) return Error("asn1: syntax error: data truncated");
  out.tag = tag;
  out.content = in.substr(pos, len);
  out.whole = in.substr(0, pos + len);
  in.remove_prefix(pos + len);
  return Status();
}

Result<int64_t> parse_integer(std::string_view c) {
  if (c.empty()) return Error("asn1: structure error: empty integer");
  if (c.size() > 1) {
    const auto c0 = static_cast<unsigned char>(c[0]), c1 = static_cast<unsigned char>(c[1]);
    // The same test as in integer_bytes, used here to refuse padding: 00 05 is an error, 00 80 is
    // a valid 128.
    if ((c0 == 0x00 && !(c1 & 0x80)) || (c0 == 0xff && (c1 & 0x80))) {
      return Error("asn1: structure error: integer not minimally-encoded");
    }
  }
  if (c.size() > 8) return Error("asn1: structure error: integer too large");
  // Starting from -1 fills the upper bits of a negative number, so the single byte 80 becomes
  // -128. The shift below is done unsigned to avoid shifting a negative value.
  int64_t v = (static_cast<unsigned char>(c[0]) & 0x80) ? -1 : 0;
  for (char ch : c) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8 | static_cast<unsigned char>(ch));
  return v;
}

Error unreadable(const Error& cause) { return base::errorf("tsa: Antwort nicht lesbar: %w", cause); }

// The reasons OpenSSL queued for the last failure, oldest first.
std::string openssl_reasons() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  // Each call removes an entry from the thread's error queue, so the queue is empty afterwards and
  // callers need not clear it.
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (!out.empty()) out += "; ";
    out += reason != nullptr ? reason : strf("error %d", static_cast<uint64_t>(code));
    if (data != nullptr && (flags & ERR_TXT_STRING) && *data != '\0') {
      out += " (";
      out += data;
      out += ")";
    }
  }
  return out.empty() ? std::string("unknown reason") : out;
}

Error not_verified(std::string_view why) { return Error(strf("tsa: Zeitstempel nicht verifiziert: %s", why)); }

// These deleters pair each OpenSSL type with its own free function, so that every return path
// releases the object.
struct RespFree {
  void operator()(TS_RESP* r) const { TS_RESP_free(r); }
};
struct ReqFree {
  void operator()(TS_REQ* r) const { TS_REQ_free(r); }
};
struct VerifyCtxFree {
  void operator()(TS_VERIFY_CTX* c) const { TS_VERIFY_CTX_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

}  // namespace

Result<std::string> BuildTimestampRequest(const std::array<uint8_t, 32>& digest, int64_t nonce) {
  // The algorithm identifier takes 15 bytes and the digest element 2 + 32, so the imprint sequence
  // holds 49 bytes.
  std::string imprint(reinterpret_cast<const char*>(kSha256AlgID), sizeof kSha256AlgID);
  put_tlv(imprint, 0x04, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::string body;
  put_tlv(body, 0x02, std::string_view("\x01", 1));  // version 1
  put_tlv(body, 0x30, imprint);
  if (nonce != 0) put_tlv(body, 0x02, integer_bytes(nonce));
  // Asks the TSA to put its signing certificate into the token; VerifyTimestampResponse supplies
  // no signer certificate itself.
  put_tlv(body, 0x01, std::string_view("\xff", 1));  // certReq TRUE
  std::string out;
  put_tlv(out, 0x30, body);
  return out;
}

Result<std::string> CheckTimestampResponse(std::string_view response, const std::array<uint8_t, 32>& digest) {
  // The whole TimeStampResp is parsed before anything is judged, so that a
  // malformed answer reads as such whatever follows it or whatever status
  // it claims.
  std::string_view in = response;
  Tlv outer;
  if (Status st = read_tlv(in, outer); !st.ok()) return unreadable(st.error());
  if (outer.tag != 0x30) {
    return unreadable(Error("asn1: structure error: tags don't match (TimeStampResp is no SEQUENCE)"));
  }
  std::string_view body = outer.content;
  // Reading the status moves `body` past it, so what remains is the token or nothing.
  Tlv status_info;
  if (Status st = read_tlv(body, status_info); !st.ok()) return unreadable(st.error());
  if (status_info.tag != 0x30) {
    return unreadable(Error("asn1: structure error: tags don't match (PKIStatusInfo is no SEQUENCE)"));
  }
  std::string_view si = status_info.content;
  Tlv status;
  if (Status st = read_tlv(si, status); !st.ok()) return unreadable(st.error());
  if (status.tag != 0x02) {
    return unreadable(Error("asn1: structure error: tags don't match (status is no INTEGER)"));
  }
  auto code = parse_integer(status.content);
  if (!code.ok()) return unreadable(code.error());
  // The optional statusString and failInfo may follow; they do not decide.
  while (!si.empty()) {
    Tlv extra;
    if (Status st = read_tlv(si, extra); !st.ok()) return unreadable(st.error());
  }
  std::optional<Tlv> token;
  if (!body.empty()) {
    Tlv t;
    if (Status st = read_tlv(body, t); !st.ok()) return unreadable(st.error());
    token = t;
  }

  // Only a parsed answer is measured against the bytes received.
  if (outer.whole.size() != response.size()) return Error("tsa: Antwort hat Restdaten");
  // 0 is granted and 1 granted with modifications. The status is judged before the missing token,
  // so a refusal without a token is reported with its number.
  if (*code != 0 && *code != 1) return Error(strf("tsa: abgelehnt (Status %d)", *code));
  if (!token) return Error("tsa: kein Zeitstempel-Token in der Antwort");

  const std::string_view needle(reinterpret_cast<const char*>(digest.data()), digest.size());
  // This is a byte search over the whole token and does not parse the imprint. It turns away an
  // answer for some other digest early.
  if (token->whole.find(needle) == std::string_view::npos) {
    return Error("tsa: Token bezieht sich nicht auf den Anker-Digest");
  }
  // A copy is returned because the views point into the caller's `response`.
  return std::string(token->whole);
}

Status VerifyTimestampResponse(std::string_view response, std::string_view request, const std::string& ca_file) {
  // Removes errors left by earlier OpenSSL calls on this thread, which openssl_reasons would
  // otherwise report as reasons for this failure.
  ERR_clear_error();
  // d2i_TS_RESP advances the pointer it is given, hence the separate variable.
  const auto* rp = reinterpret_cast<const unsigned char*>(response.data());
  std::unique_ptr<TS_RESP, RespFree> resp(d2i_TS_RESP(nullptr, &rp, static_cast<long>(response.size())));
  if (!resp) {
    ERR_clear_error();
    return not_verified("Antwort nicht lesbar");
  }
  const auto* qp = reinterpret_cast<const unsigned char*>(request.data());
  std::unique_ptr<TS_REQ, ReqFree> req(d2i_TS_REQ(nullptr, &qp, static_cast<long>(request.size())));
  if (!req) {
    ERR_clear_error();
    return not_verified("Anfrage nicht lesbar");
  }

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return not_verified("kein Zertifikatsspeicher");
  const int loaded =
      ca_file.empty() ? X509_STORE_set_default_paths(store.get()) : X509_STORE_load_file(store.get(), ca_file.c_str());
  if (loaded != 1) {
    const std::string why = openssl_reasons();
    return not_verified(strf("TSA-CA-Zertifikate %q nicht lesbar: %s", ca_file, why));
  }

  // The request decides what is checked: version, imprint and nonce; the
  // signature (with the signer's chain and its time-stamping purpose) on
  // top.
  std::unique_ptr<TS_VERIFY_CTX, VerifyCtxFree> vctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  if (!vctx) {
    ERR_clear_error();
    return not_verified("Pruefkontext nicht erstellt");
  }
  // The context made from the request does not include the signature check. Without this flag the
  // certificates in the store would play no part in the result.
  TS_VERIFY_CTX_add_flags(vctx.get(), TS_VFY_SIGNATURE);
  // The context owns the store from here on.
  TS_VERIFY_CTX_set_store(vctx.get(), store.release());

  if (TS_RESP_verify_response(vctx.get(), resp.get()) != 1) {
    return not_verified(openssl_reasons());
  }
  ERR_clear_error();
  return Status();
}

}  // namespace pellomar::auditchain
