/*
 * Turns signature files, release payloads and trust roots from JSON text into structs and back,
 * and counts which signatures hold under a role's keys. Parsers throw SignatureError on the first
 * flaw, so a caller gets a whole struct or none. They check shape, not trust: nothing here
 * compares channel, sequence or expiry with the present, or sets a signature count against a
 * threshold. A caller reads the envelope, picks the role with role_of, compares valid_signatures
 * with that role's threshold, and then relies on what the payload says. Signatures cover the
 * payload's exact bytes, so those bytes must be kept as received.
 */
#include "signing/signed_documents.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base64.h"
#include "base/json_util.h"

namespace kestrane {

namespace {

using nlohmann::ordered_json;

// The message starts with a verb because the caller puts the subject in front. Since this never
// returns, callers may use an iterator or optional right after the check that calls it.
[[noreturn]] void malformed(const std::string& what) {
    throw SignatureError("has a malformed " + what);
}

// The reference points into `object`, which must outlive it. When `object` is not a JSON object,
// find gives end(), so that case ends as malformed too.
const ordered_json& member(const ordered_json& object, const char* key, const std::string& what) {
    const auto it = object.find(key);
    if (it == object.end()) malformed(what);
    return *it;
}

std::string string_member(const ordered_json& object, const char* key, const std::string& what) {
    const ordered_json& value = member(object, key, what);
    if (!value.is_string()) malformed(what);
    return value.get<std::string>();
}

// The JSON reader marks a number as unsigned when it is a whole number from 0 up that fits 64
// bits, so -1, 1.0 and "1" are all refused.
std::uint64_t count_member(const ordered_json& object, const char* key, const std::string& what) {
    const ordered_json& value = member(object, key, what);
    if (!value.is_number_unsigned()) malformed(what);
    return value.get<std::uint64_t>();
}

// Upper-case hex is refused: key ids are looked up as exact text, so each id must have a single
// spelling.
bool is_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Whether some object of the text names a member twice. The JSON reader keeps the last one,
// another reader might keep the first: a signed document must mean one thing.
bool has_duplicate_members(std::string_view text) {
    // One set of names per object still open, innermost last. {"a":{"a":1}} passes because the two
    // names sit in different sets; {"a":1,"a":2} fails on the second insert.
    std::vector<std::set<std::string>> open;
    bool duplicate = false;
    const ordered_json::parser_callback_t watch = [&](int, ordered_json::parse_event_t event,
                                                      ordered_json& parsed) {
        switch (event) {
            case ordered_json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case ordered_json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case ordered_json::parse_event_t::key:
                if (!open.empty() && parsed.is_string() &&
                    !open.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default:
                break;
        }
        return true;
    };
    const ordered_json ignored = ordered_json::parse(text, watch, /*allow_exceptions=*/false);
    return duplicate;
}

ordered_json parse_object(std::string_view text, const std::string& what) {
    ordered_json value = parse_outside_json_or_discarded<ordered_json>(text);
    if (!value.is_object()) malformed(what);
    // The text is parsed a second time because `value` no longer shows that a name occurred twice.
    if (has_duplicate_members(text)) {
        throw SignatureError("has a " + what + " that names a member twice");
    }
    return value;
}

// `name` goes into the error text, as in "has a malformed trust root (role game-release)".
KeyRole parse_role(const ordered_json& roles, const char* name) {
    const std::string what = "trust root (role " + std::string(name) + ")";
    const ordered_json& role = member(roles, name, what);
    if (!role.is_object()) malformed(what);
    KeyRole parsed;
    const ordered_json& keys = member(role, "keys", what);
    if (!keys.is_array() || keys.empty()) malformed(what);
    for (const ordered_json& key : keys) {
        if (!key.is_string()) malformed(what);
        const auto raw = base64_decode(key.get<std::string>());
        if (!raw || raw->size() != 32) malformed(what);
        // The id is computed from the key itself, not read from the file. A key listed twice lands
        // on the same id and is stored once.
        parsed.keys.emplace(ed25519_key_id(*raw), *raw);
    }
    const std::uint64_t threshold = count_member(role, "threshold", what);
    // Measured against distinct keys: one key listed twice with a threshold of 2 is refused, since
    // 2 is more than the 1 key stored. A threshold of 0, which no signatures at all would meet, is
    // refused as well.
    if (threshold < 1 || threshold > parsed.keys.size()) malformed(what);
    parsed.threshold = static_cast<int>(threshold);
    return parsed;
}

// Keys come out in order of their id, not in the order of the text they were parsed from.
ordered_json role_json(const KeyRole& role) {
    ordered_json keys = ordered_json::array();
    for (const auto& [id, raw] : role.keys) keys.push_back(base64_encode(raw));
    return {{"keys", keys}, {"threshold", role.threshold}};
}

}  // namespace

// An empty signature list is accepted here and later counts as 0 valid signatures. The payload is
// decoded but not interpreted, so its bytes can be verified first.
Envelope parse_envelope(std::string_view text) {
    const std::string what = "signature file";
    // Checked before any parsing, so an oversized answer costs no JSON or base64 work.
    if (text.size() > kMaxSignatureFileBytes) {
        throw SignatureError("has a signature file larger than 64 KiB");
    }
    const ordered_json data = parse_object(text, what);
    Envelope envelope;
    const auto payload = base64_decode(string_member(data, "payload", what));
    if (!payload) malformed(what);
    envelope.payload = *payload;
    const ordered_json& signatures = member(data, "signatures", what);
    if (!signatures.is_array()) malformed(what);
    for (const ordered_json& entry : signatures) {
        if (!entry.is_object()) malformed(what);
        Signature signature;
        signature.key_id = string_member(entry, "keyid", what);
        const auto raw = base64_decode(string_member(entry, "sig", what));
        if (!is_hex_digest(signature.key_id) || !raw || raw->size() != 64) malformed(what);
        signature.signature = *raw;
        envelope.signatures.push_back(std::move(signature));
    }
    // Absence is allowed and leaves the field empty, but a member that is present must be base64
    // text: null is refused, not taken as absent.
    if (const auto document = data.find("document"); document != data.end()) {
        const auto bytes =
            document->is_string() ? base64_decode(document->get<std::string>()) : std::nullopt;
        if (!bytes) malformed(what);
        envelope.document = *bytes;
    }
    return envelope;
}

std::string envelope_text(const Envelope& envelope) {
    // An explicit array, so that no signatures are written as [] and not as null, which
    // parse_envelope refuses.
    ordered_json signatures = ordered_json::array();
    for (const Signature& signature : envelope.signatures) {
        signatures.push_back(
            {{"keyid", signature.key_id}, {"sig", base64_encode(signature.signature)}});
    }
    ordered_json data{{"payload", base64_encode(envelope.payload)}, {"signatures", signatures}};
    if (envelope.document) data["document"] = base64_encode(*envelope.document);
    return dump_launcher_json(data);
}

// For type "game-release" the payload starts at byte 41: 27 of domain, a NUL, 12 of type, a NUL.
// Putting the type in the message makes a signature for one type fail under another. Changing this
// layout invalidates every existing signature.
std::string signed_message(std::string_view type, std::string_view payload) {
    std::string message(kSignatureDomain);
    message += '\0';
    message += type;
    message += '\0';
    message += payload;
    return message;
}

// Signs the payload as it stands, so set it first; a later change breaks the signature. Signing
// again with the same key adds a second entry, which valid_signatures counts once.
void add_signature(Envelope& envelope, std::string_view type, const Ed25519Key& key) {
    envelope.signatures.push_back({ed25519_key_id(key.public_raw),
                                   sign_ed25519(key, signed_message(type, envelope.payload))});
}

// `type` and `channel` are read but not compared with anything; the caller must match them to what
// it asked for.
ReleasePayload parse_release_payload(std::string_view text) {
    const std::string what = "signed payload";
    const ordered_json data = parse_object(text, what);
    ReleasePayload payload;
    payload.type = string_member(data, "type", what);
    payload.channel = string_member(data, "channel", what);
    payload.sequence = count_member(data, "sequence", what);
    payload.expires = parse_utc_instant(string_member(data, "expires", what));
    const ordered_json& documents = member(data, "documents", what);
    // A release that signs no document is refused.
    if (!documents.is_object() || documents.empty()) malformed(what);
    for (const auto& [name, digest] : documents.items()) {
        if (!digest.is_object()) malformed(what);
        DocumentDigest entry;
        entry.sha256 = string_member(digest, "sha256", what);
        const ordered_json& size = member(digest, "size", what);
        if (!is_hex_digest(entry.sha256) || !size.is_number_unsigned()) malformed(what);
        entry.size = size.get<std::int64_t>();
        payload.documents.emplace(name, std::move(entry));
    }
    return payload;
}

std::string release_payload_text(const ReleasePayload& payload) {
    ordered_json documents = ordered_json::object();
    for (const auto& [name, digest] : payload.documents) {
        documents[name] = {{"sha256", digest.sha256}, {"size", digest.size}};
    }
    return dump_launcher_json(ordered_json{{"type", payload.type},
                                           {"channel", payload.channel},
                                           {"sequence", payload.sequence},
                                           {"expires", utc_instant(payload.expires)},
                                           {"documents", documents}});
}

// All three roles must be present and sound; a fault in one refuses the whole root.
TrustRoot parse_trust_root(std::string_view text) {
    const std::string what = "trust root";
    const ordered_json data = parse_object(text, what);
    if (string_member(data, "type", what) != kTrustRootType) malformed(what);
    TrustRoot root;
    root.version = count_member(data, "version", what);
    if (root.version < 1) malformed(what);
    root.expires = parse_utc_instant(string_member(data, "expires", what));
    const ordered_json& roles = member(data, "roles", what);
    if (!roles.is_object()) malformed(what);
    root.root = parse_role(roles, "root");
    root.game_release = parse_role(roles, "game-release");
    root.launcher_release = parse_role(roles, "launcher-release");
    return root;
}

// Text written from a parsed root may differ in bytes from the original, for instance in key
// order, so old signatures need not cover it.
std::string trust_root_text(const TrustRoot& root) {
    return dump_launcher_json(
        ordered_json{{"type", kTrustRootType},
                     {"version", root.version},
                     {"expires", utc_instant(root.expires)},
                     {"roles",
                      {{"root", role_json(root.root)},
                       {"game-release", role_json(root.game_release)},
                       {"launcher-release", role_json(root.launcher_release)}}}});
}

// Any type other than the two release types gets the root keys.
const KeyRole& role_of(const TrustRoot& root, std::string_view type) {
    if (type == kGameReleaseType) return root.game_release;
    if (type == kLauncherReleaseType) return root.launcher_release;
    return root.root;
}

int valid_signatures(const Envelope& envelope, std::string_view type, const KeyRole& role) {
    const std::string message = signed_message(type, envelope.payload);
    // A set of ids, so one key signing three times counts as 1 towards a threshold.
    std::set<std::string> signers;
    for (const Signature& signature : envelope.signatures) {
        const auto key = role.keys.find(signature.key_id);
        // Signatures by keys outside the role are skipped, not treated as errors, so an envelope
        // may also carry signatures of other keys.
        if (key != role.keys.end() && verify_ed25519(key->second, message, signature.signature)) {
            signers.insert(signature.key_id);
        }
    }
    return static_cast<int>(signers.size());
}

// Counts entries, not distinct keys: two bad signatures by the same key give 2.
int broken_signatures(const Envelope& envelope, std::string_view type, const KeyRole& role) {
    const std::string message = signed_message(type, envelope.payload);
    int broken = 0;
    for (const Signature& signature : envelope.signatures) {
        const auto key = role.keys.find(signature.key_id);
        if (key != role.keys.end() && !verify_ed25519(key->second, message, signature.signature)) {
            ++broken;
        }
    }
    return broken;
}

std::string utc_instant(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds moment{std::chrono::seconds(seconds)};
    // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1
    // gives 1969-12-31T23:59:59Z.
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::string utc_date(std::int64_t seconds) {
    return utc_instant(seconds).substr(0, 10);
}

std::int64_t parse_utc_instant(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SSZ" exactly.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    // The length is settled first, so the loop and the fixed offsets below stay inside the text.
    if (text.size() != kShape.size()) malformed("expiry instant");
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) malformed("expiry instant");
    }
    // Needs no checks of its own, as the loop has proved these positions to be digits: number(5,
    // 2) on "2027-03-01T00:00:00Z" gives 3.
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // Second 60 is let through for leap seconds and runs on into the next minute: 23:59:60 equals
    // 00:00:00 of the following day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        malformed("expiry instant");
    }
    using namespace std::chrono;
    // A day past the month's end runs on into the next month, as the C library's timegm does.
    const sys_days date = sys_days(year(number(0, 4)) / month / 1) + days(day - 1);
    // "2027-03-01T00:00:00Z" is day 20878 since the epoch, times 86400 gives 1803859200.
    return (date + hours(hour) + minutes(minute) + seconds(second)).time_since_epoch().count();
}

}  // namespace kestrane
