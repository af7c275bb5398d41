// SPDX-License-Identifier: MIT
#include "auth_service.h"

#include <algorithm>
#include <regex>

namespace devstack {

namespace fs = std::filesystem;

namespace {

// Files of the service, each read and written whole under the data lock.
struct AuthFiles {
  // Accounts with their password hashes and the digests of pending links; save_users replaces the
  // whole file.
  fs::path users;
  // One record per refresh token handed out; save_tokens replaces the whole file.
  fs::path tokens;
  // Plain text rather than JSON: the key that jwt_secret makes and issue_session signs with.
  fs::path jwt_secret;
};

// Works out paths and touches nothing on disk, so load and the savers can each call it afresh.
AuthFiles auth_files(const fs::path& data_dir) {
  const fs::path dir = data_dir / "auth";
  return {dir / "users.json", dir / "refresh_tokens.json", dir / "jwt-secret"};
}

// The note travels beside the body and is not part of it, so it may say more than the client is
// told.
Reply json_reply(int status, const Json& body, std::string note) {
  return Reply{status, "application/json", body.dump(), std::move(note)};
}

// The service's usual error form.
Reply error_reply(int status, std::string_view error_code, std::string_view msg, std::string note = {}) {
  // The status is sent twice, as the HTTP status and as "code" in the body. With no note given,
  // the error code serves as the note.
  return json_reply(status, Json{{"code", status}, {"error_code", error_code}, {"msg", msg}},
                    note.empty() ? std::string(error_code) : std::move(note));
}

// The OAuth form the token endpoint uses for refresh-token refusals.
Reply grant_error(std::string_view error, std::string_view description, std::string note) {
  // The status is 400 for every refusal made here; what tells them apart is the error name, the
  // description and the note.
  return json_reply(400, Json{{"error", error}, {"error_description", description}}, std::move(note));
}

Reply internal_error(const std::string& text) {
  // The detail goes to the log only; the client gets the service's generic wording.
  return error_reply(500, "unexpected_failure", "Internal server error", "internal error: " + text);
}

// Unlike std::isspace, this does not depend on the locale and accepts negative char values, which
// bytes of UTF-8 text can be.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The length test stands first, so the regex never runs on more than 255 bytes. The pattern wants
// one "@", a domain with at least one dot and a last label of two or more letters, so a bare host
// name is refused. It is compiled once, on the first call.
bool valid_email(const std::string& email) {
  static const std::regex pattern(R"(^[^\s@"<>()\[\],;:\\]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}$)");
  return email.size() <= 255 && std::regex_match(email, pattern);
}

// The request body as an object of strings; an error reply when it is not JSON or a member has another type.
std::expected<Json, Reply> parse_body(std::string_view body,
                                      std::initializer_list<const char*> string_members) {
  // Json::parse throws on malformed text; the catch turns that into a 400 reply, so callers handle
  // just the expected value.
  Json json;
  try {
    json = Json::parse(body);
  } catch (const std::exception&) {
    return std::unexpected(error_reply(400, "bad_json", "Could not parse request body as JSON"));
  }
  // Valid JSON that is not an object, such as [] or 5, parses without an exception and is refused
  // here.
  if (!json.is_object())
    return std::unexpected(
        error_reply(400, "bad_json", "Could not parse request body as JSON: expected an object"));
  // Absent and null members pass, and member() later reads both as empty text, so each caller must
  // test for empty itself. An email of 5 is refused here, while an email of null reaches the
  // caller's "missing" answer.
  for (const char* member : string_members) {
    if (json.contains(member) && !json[member].is_string() && !json[member].is_null())
      return std::unexpected(error_reply(
          400, "bad_json",
          std::string("Could not parse request body as JSON: \"") + member + "\" must be a string"));
  }
  return json;
}

// The contains test comes first because operator[] on a const Json must not be given a key that is
// absent.
std::string member(const Json& json, const char* name) {
  return json.contains(name) && json[name].is_string() ? json[name].get<std::string>() : std::string();
}

// Stored times are whole seconds, with null for something that has not happened yet. Both null and
// an absent key come out as null; an integer becomes RFC 3339 text.
Json time_or_null(const Json& user, const char* key) {
  if (user.contains(key) && user[key].is_number_integer()) return rfc3339(user[key].get<std::int64_t>());
  return nullptr;
}

// The user object of replies.
Json public_user(const Json& user) {
  // Built member by member, so the password hash and the link digests of the stored record stay
  // out of replies; a new stored field appears here only if it is added by name. created_at and
  // updated_at are read without a null check, so every stored user must have them as integers.
  Json out = {{"id", user["id"]},
              {"aud", "authenticated"},
              {"role", "authenticated"},
              {"email", user["email"]},
              {"email_confirmed_at", time_or_null(user, "confirmed_at")},
              {"phone", ""},
              {"confirmation_sent_at", time_or_null(user, "confirmation_sent_at")},
              {"confirmed_at", time_or_null(user, "confirmed_at")},
              {"recovery_sent_at", time_or_null(user, "recovery_sent_at")},
              {"last_sign_in_at", time_or_null(user, "last_sign_in_at")},
              {"app_metadata", {{"provider", "email"}, {"providers", Json::array({"email"})}}},
              {"user_metadata", Json::object()},
              {"identities", Json::array()},
              {"created_at", rfc3339(user["created_at"].get<std::int64_t>())},
              {"updated_at", rfc3339(user["updated_at"].get<std::int64_t>())},
              {"is_anonymous", false}};
  return out;
}

// Everything the service keeps, loaded under the lock and written back whole.
struct AuthData {
  // Users keep their e-mail in normalized form, their times in seconds and their link tokens as
  // SHA-256 digests. A digest of null means that no link is pending.
  Json users;   // {"users":[...]}
  // A token's state starts as "active", turns "rotated" when it is exchanged and "revoked" when
  // its session is ended. expires_at is in seconds.
  Json tokens;  // {"tokens":[...]}
};

// The caller must already hold the DataLock and keep it until its last save; otherwise another
// request could write in between and have its change overwritten by this older copy.
Result<AuthData> load(const fs::path& data_dir) {
  const AuthFiles files = auth_files(data_dir);
  auto users = read_json_file(files.users, Json{{"users", Json::array()}});
  if (!users) return std::unexpected(users.error());
  auto tokens = read_json_file(files.tokens, Json{{"tokens", Json::array()}});
  if (!tokens) return std::unexpected(tokens.error());
  // The non-const operator[] yields null for an absent member, so an object without its list fails
  // this test too. The code after load can therefore loop over both lists without checking them
  // again.
  if (!(*users)["users"].is_array() || !(*tokens)["tokens"].is_array())
    return std::unexpected("the account files of \"" + data_dir.string() + "\" are damaged");
  return AuthData{std::move(*users), std::move(*tokens)};
}

// Writes the users and leaves the tokens alone, so an operation that changed both must call both
// savers. The directory may not exist before the first save; creating it again later does nothing.
Result<void> save_users(const fs::path& data_dir, const AuthData& data) {
  std::error_code ec;
  fs::create_directories(data_dir / "auth", ec);
  return write_json_file(auth_files(data_dir).users, data.users);
}

Result<void> save_tokens(const fs::path& data_dir, const AuthData& data) {
  std::error_code ec;
  fs::create_directories(data_dir / "auth", ec);
  return write_json_file(auth_files(data_dir).tokens, data.tokens);
}

// The comparison is exact, so the address must have gone through normalize_email first. The result
// points into data.users and stays valid only until that array grows or is replaced.
Json* find_user_by_email(AuthData& data, const std::string& email) {
  for (Json& user : data.users["users"])
    if (user["email"] == email) return &user;
  return nullptr;
}

// Resolves the user_id of a token record. The pointer has the same lifetime as that of
// find_user_by_email; prune_tokens does not disturb it, since it works on the other list.
Json* find_user_by_id(AuthData& data, const std::string& id) {
  for (Json& user : data.users["users"])
    if (user["id"] == id) return &user;
  return nullptr;
}

// The secret that signs access tokens, made on first use.
Result<std::string> jwt_secret(const fs::path& data_dir) {
  // issue_session calls this while its caller holds the DataLock, so two first sign-ins cannot
  // each make a secret. An existing file is reused; if it is removed, the next call makes a new
  // key, and access tokens signed before no longer match it.
  const fs::path path = auth_files(data_dir).jwt_secret;
  std::error_code ec;
  if (fs::exists(path, ec)) return read_text_file(path);
  fs::create_directories(path.parent_path(), ec);
  const std::string secret = random_token(32);
  if (auto ok = write_file_atomic(path, secret); !ok) return std::unexpected(ok.error());
  return secret;
}

// Drops tokens that can no longer matter: expired for longer than one refresh lifetime (rotated ones are kept
// that long so a late reuse is still recognised as reuse).
void prune_tokens(AuthData& data, const AuthConfig& config, std::int64_t now) {
  // With expires_at 1000 and refresh_ttl 500, a token is still kept at 1499 and dropped at 1500.
  // The array is replaced at the end, so references and iterators into the old one must not be
  // used after this call.
  auto& tokens = data.tokens["tokens"];
  Json kept = Json::array();
  for (Json& t : tokens)
    if (t["expires_at"].get<std::int64_t>() + config.refresh_ttl > now) kept.push_back(std::move(t));
  tokens = std::move(kept);
}

// A new access token and refresh token for `user` in session `session_id`; the refresh token is recorded by
// its digest only. Yields the token reply.
Result<Json> issue_session(const AuthConfig& config, AuthData& data, Json& user,
                           const std::string& session_id, std::int64_t now) {
  // Fetched before anything is changed, so a failure here leaves both the user and the token list
  // as they were.
  auto secret = jwt_secret(config.data_dir);
  if (!secret) return std::unexpected(secret.error());
  // For example, now 1000 and access_ttl 3600 give 4600, which goes both into the signed "exp"
  // claim and into the reply.
  const std::int64_t expires_at = now + config.access_ttl;
  const Json claims = {{"iss", config.base_url + "/auth/v1"},
                       {"sub", user["id"]},
                       {"aud", "authenticated"},
                       {"exp", expires_at},
                       {"iat", now},
                       {"email", user["email"]},
                       {"phone", ""},
                       {"app_metadata", {{"provider", "email"}, {"providers", Json::array({"email"})}}},
                       {"user_metadata", Json::object()},
                       {"role", "authenticated"},
                       {"aal", "aal1"},
                       {"session_id", session_id},
                       {"is_anonymous", false}};
  // The plain token exists just in the reply built below. refresh_grant finds its record again by
  // hashing what the client sends, so a lost token cannot be read back from the file.
  const std::string refresh_token = random_token(24);
  data.tokens["tokens"].push_back({{"sha256", sha256_hex(refresh_token)},
                                   {"user_id", user["id"]},
                                   {"session_id", session_id},
                                   {"issued_at", now},
                                   {"expires_at", now + config.refresh_ttl},
                                   {"state", "active"}});
  // Set before public_user runs, so the reply shows this sign-in. The change is in memory only:
  // the caller must save the users as well as the tokens.
  user["last_sign_in_at"] = now;
  user["updated_at"] = now;
  return Json{{"access_token", sign_jwt(claims.dump(), *secret)},
              {"token_type", "bearer"},
              {"expires_in", config.access_ttl},
              {"expires_at", expires_at},
              {"refresh_token", refresh_token},
              {"user", public_user(user)}};
}

// Checks run from cheap to costly: body, address, account, password, confirmation. Nothing is
// written until all of them have passed.
Reply password_grant(const AuthConfig& config, std::string_view body) {
  auto json = parse_body(body, {"email", "password"});
  if (!json) return json.error();
  const std::string email = normalize_email(member(*json, "email"));
  const std::string password = member(*json, "password");
  if (email.empty()) return error_reply(400, "validation_failed", "missing email or phone");

  // Held until the function returns, so that loading, changing and saving count as one step for
  // other holders of the lock.
  auto lock = DataLock::acquire(config.data_dir);
  if (!lock) return internal_error(lock.error());
  auto data = load(config.data_dir);
  if (!data) return internal_error(data.error());
  Json* user = find_user_by_email(*data, email);
  if (user == nullptr) {
    // Spend the same hashing work for unknown accounts, so timing does not tell which addresses exist.
    (void)verify_password(password,
                          "scrypt$16384$8$1$AAAAAAAAAAAAAAAAAAAAAA==$"
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    // The client gets the same status, code and text as for a wrong password; only the note
    // records that the account is missing.
    return error_reply(400, "invalid_credentials", "Invalid login credentials",
                       "invalid_credentials (no account)");
  }
  if (!verify_password(password, (*user)["password"].get<std::string>()))
    return error_reply(400, "invalid_credentials", "Invalid login credentials",
                       "invalid_credentials for " + email);
  // Tested after the password, so only someone who knows the password learns that the account is
  // unconfirmed.
  if ((*user)["confirmed_at"].is_null())
    return error_reply(400, "email_not_confirmed", "Email not confirmed", "email_not_confirmed for " + email);

  const std::int64_t now = config.now();
  prune_tokens(*data, config, now);
  // A fresh UUID starts a new session, so signing in on a second device leaves the first device's
  // session as it is.
  auto reply = issue_session(config, *data, *user, random_uuid(), now);
  if (!reply) return internal_error(reply.error());
  if (auto ok = save_tokens(config.data_dir, *data); !ok) return internal_error(ok.error());
  if (auto ok = save_users(config.data_dir, *data); !ok) return internal_error(ok.error());
  return json_reply(200, *reply, "signed in " + email);
}

// Exchanges a refresh token for a new pair. Each token works once: it is marked rotated, and its
// successor is recorded under the same session id.
Reply refresh_grant(const AuthConfig& config, std::string_view body) {
  auto json = parse_body(body, {"refresh_token"});
  if (!json) return json.error();
  const std::string token = member(*json, "refresh_token");
  if (token.empty()) return grant_error("invalid_request", "refresh_token required", "refresh: no token");

  auto lock = DataLock::acquire(config.data_dir);
  if (!lock) return internal_error(lock.error());
  auto data = load(config.data_dir);
  if (!data) return internal_error(data.error());
  const std::int64_t now = config.now();
  // The file holds digests, so the incoming token is hashed once and compared in that form.
  const std::string digest = sha256_hex(token);
  auto& tokens = data->tokens["tokens"];
  const auto found =
      std::find_if(tokens.begin(), tokens.end(), [&](const Json& t) { return t["sha256"] == digest; });
  if (found == tokens.end())
    return grant_error("invalid_grant", "Invalid Refresh Token: Refresh Token Not Found",
                       "refresh: unknown token");
  Json& record = *found;
  // Copies, not references: session_id is still needed after prune_tokens has replaced the array
  // that record points into.
  const std::string state = record["state"].get<std::string>();
  const std::string session_id = record["session_id"].get<std::string>();
  // Comes before the expiry test, so a rotated token that has also expired still ends the session
  // for as long as prune_tokens keeps its record.
  if (state == "rotated") {
    // A token that was already exchanged is being used again: someone else may hold a copy, so the whole
    // session is ended.
    for (Json& t : tokens)
      if (t["session_id"] == session_id) t["state"] = "revoked";
    // The revocation has to reach the disk before the refusal is sent, or the session's other
    // tokens would go on working at the next request.
    if (auto ok = save_tokens(config.data_dir, *data); !ok) return internal_error(ok.error());
    return grant_error("invalid_grant", "Invalid Refresh Token: Already Used",
                       "refresh: reuse of a rotated token, session revoked");
  }
  // The client reads the same words as for an unknown token; the note tells the two cases apart.
  if (state == "revoked")
    return grant_error("invalid_grant", "Invalid Refresh Token: Refresh Token Not Found",
                       "refresh: revoked token");
  // A token whose expires_at equals now already counts as expired.
  if (record["expires_at"].get<std::int64_t>() <= now)
    return grant_error("invalid_grant", "Invalid Refresh Token: Refresh Token Expired",
                       "refresh: expired token");
  Json* user = find_user_by_id(*data, record["user_id"].get<std::string>());
  if (user == nullptr)
    return grant_error("invalid_grant", "Invalid Refresh Token: Refresh Token Not Found",
                       "refresh: account gone");

  // Must come before prune_tokens, which replaces the array and leaves record dangling. The user
  // pointer survives, because it points into the other list.
  record["state"] = "rotated";
  prune_tokens(*data, config, now);
  // Keeping the session id links all tokens of one sign-in, which is what lets the reuse branch
  // above revoke them together.
  auto reply = issue_session(config, *data, *user, session_id, now);
  if (!reply) return internal_error(reply.error());
  if (auto ok = save_tokens(config.data_dir, *data); !ok) return internal_error(ok.error());
  if (auto ok = save_users(config.data_dir, *data); !ok) return internal_error(ok.error());
  return json_reply(200, *reply, "refreshed " + (*user)["email"].get<std::string>());
}

// Starts a confirmation for `user`: a new single-use token (kept as a digest) and the e-mail with its link.
void send_confirmation(const AuthConfig& config, Json& user, std::int64_t now) {
  // Replaces any earlier digest, so just the newest link works. Only the Json passed in is
  // changed; the caller has to store it and save the users.
  const std::string token = random_token(24);
  user["confirmation_token_sha256"] = sha256_hex(token);
  user["confirmation_sent_at"] = now;
  // The mail callback may be unset. The digest and the sending time are recorded all the same, and
  // confirm_account can then confirm the account without a link.
  if (config.mail)
    config.mail("mail to " + user["email"].get<std::string>() + ": confirm your sign-up: " + config.base_url +
                "/auth/v1/verify?type=signup&token=" + token);
}

// Yields a refusal while the wait lasts, or nothing when sending is allowed. sent_key picks the
// time to test, so confirmation and recovery mails are limited separately; a missing or null time
// means no wait.
std::optional<Reply> too_soon(const AuthConfig& config, const Json& user, const char* sent_key,
                              std::int64_t now) {
  if (!user.contains(sent_key) || !user[sent_key].is_number_integer()) return std::nullopt;
  // With a mail sent at 1000, an interval of 60 and now 1045, 15 seconds are left; from 1060 on
  // the result is zero or less and sending is allowed.
  const std::int64_t wait = user[sent_key].get<std::int64_t>() + config.email_interval - now;
  if (wait <= 0) return std::nullopt;
  return error_reply(
      429, "over_email_send_rate_limit",
      "For security purposes, you can only request this after " + std::to_string(wait) + " seconds.");
}

}  // namespace

// Every entry point that takes an address runs it through here, so stored and requested addresses
// can be compared byte for byte. Text made of white space alone comes out empty.
std::string normalize_email(std::string_view email) {
  while (!email.empty() && is_space(email.front())) email.remove_prefix(1);
  while (!email.empty() && is_space(email.back())) email.remove_suffix(1);
  std::string out(email);
  // Changes only the ASCII capitals: 'Q' is 81, and 81 - 65 + 97 is 113, 'q'. Other bytes,
  // including those of UTF-8 letters, stay as they are.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// An empty result means the key was accepted and the request may go on; otherwise the caller must
// send the returned reply. A missing key and an empty one get the same answer.
std::optional<Reply> check_api_key(const AuthConfig& config, const std::string* apikey) {
  // The shapes of the hosted gateway, which answers before the auth service sees the request.
  if (apikey == nullptr || apikey->empty())
    return json_reply(401,
                      Json{{"message", "No API key found in request"},
                           {"hint", "No `apikey` request header or url param was found."}},
                      "no apikey");
  if (*apikey != config.publishable_key)
    return json_reply(401,
                      Json{{"message", "Invalid API key"}, {"hint", "Double check your Supabase API key."}},
                      "wrong apikey");
  return std::nullopt;
}

// Picks the handler by exact, case-sensitive name; each handler parses the body and takes the lock
// itself.
Reply token_request(const AuthConfig& config, std::string_view grant_type, std::string_view body) {
  if (grant_type == "password") return password_grant(config, body);
  if (grant_type == "refresh_token") return refresh_grant(config, body);
  return error_reply(400, "validation_failed", "unsupported_grant_type");
}

// Ends in one of three ways: with confirm_email on, a new or still unconfirmed account gets a mail
// and a user object; with it off, a new account gets a session at once; an account that is already
// confirmed is refused.
Reply signup_request(const AuthConfig& config, std::string_view body) {
  auto json = parse_body(body, {"email", "password"});
  if (!json) return json.error();
  const std::string email = normalize_email(member(*json, "email"));
  const std::string password = member(*json, "password");
  // Tested before the format, so that a missing address gets its own message.
  if (email.empty()) return error_reply(400, "validation_failed", "To signup, please provide your email");
  if (!valid_email(email))
    return error_reply(400, "validation_failed", "Unable to validate email address: invalid format");
  if (password.empty()) return error_reply(422, "validation_failed", "Signup requires a valid password");
  // size() counts bytes, so three two-byte UTF-8 characters make 6 and pass. reset_submit applies
  // the same limit and reset_form repeats it as minlength; change the three together.
  if (password.size() < 6) {
    // Built by hand because error_reply has no place for the extra "weak_password" member with its
    // reasons.
    Reply reply = json_reply(422,
                             Json{{"code", 422},
                                  {"error_code", "weak_password"},
                                  {"msg", "Password should be at least 6 characters."},
                                  {"weak_password", {{"reasons", Json::array({"length"})}}}},
                             "weak_password");
    return reply;
  }
  // Hashing is slow on purpose, so it is done before the lock is taken and does not hold up other
  // requests.
  auto hash = hash_password(password);
  if (!hash) return internal_error(hash.error());

  auto lock = DataLock::acquire(config.data_dir);
  if (!lock) return internal_error(lock.error());
  // Read anew for each sign-up, so confirm_email has its current value here.
  auto state = read_state(config.data_dir);
  if (!state) return internal_error(state.error());
  auto data = load(config.data_dir);
  if (!data) return internal_error(data.error());
  const std::int64_t now = config.now();

  if (Json* existing = find_user_by_email(*data, email); existing != nullptr) {
    // Only an unconfirmed account while confirm_email is on gets past this. With confirmation off,
    // an unconfirmed account is refused like a confirmed one.
    if (!existing->at("confirmed_at").is_null() || !state->confirm_email)
      return error_reply(422, "user_already_exists", "User already registered",
                         "user_already_exists " + email);
    // Signing up again before confirming: the latest password counts and a new link is sent.
    if (auto wait = too_soon(config, *existing, "confirmation_sent_at", now)) return *wait;
    (*existing)["password"] = *hash;
    (*existing)["updated_at"] = now;
    send_confirmation(config, *existing, now);
    if (auto ok = save_users(config.data_dir, *data); !ok) return internal_error(ok.error());
    return json_reply(200, public_user(*existing), "signed up again (unconfirmed) " + email);
  }

  // The members start as null rather than absent, so later code can read them directly.
  // recovery_token_sha256 is not among them; recover_request adds it, and user_by_recovery_token
  // tests for its presence.
  Json user = {{"id", random_uuid()},
               {"email", email},
               {"password", *hash},
               {"created_at", now},
               {"updated_at", now},
               {"confirmed_at", nullptr},
               {"confirmation_token_sha256", nullptr},
               {"confirmation_sent_at", nullptr},
               {"recovery_sent_at", nullptr},
               {"last_sign_in_at", nullptr}};
  if (state->confirm_email) {
    // Has to run before push_back, which stores a copy: a digest set on the local object
    // afterwards would not reach the file.
    send_confirmation(config, user, now);
    data->users["users"].push_back(user);
    if (auto ok = save_users(config.data_dir, *data); !ok) return internal_error(ok.error());
    return json_reply(200, public_user(user), "signed up " + email + ", confirmation sent");
  }
  // With confirmation off the account counts as confirmed from the start, so password_grant will
  // let it sign in later.
  user["confirmed_at"] = now;
  data->users["users"].push_back(user);
  // issue_session stamps the user it is given, so it must get the element inside the array and not
  // the local copy, or last_sign_in_at would not be saved.
  Json& stored = data->users["users"].back();
  prune_tokens(*data, config, now);
  auto reply = issue_session(config, *data, stored, random_uuid(), now);
  if (!reply) return internal_error(reply.error());
  // Users go first here: if the second save fails, the file has an account without a session
  // rather than a token whose account is missing.
  if (auto ok = save_users(config.data_dir, *data); !ok) return internal_error(ok.error());
  if (auto ok = save_tokens(config.data_dir, *data); !ok) return internal_error(ok.error());
  return json_reply(200, *reply, "signed up " + email + " with a session");
}

Reply recover_request(const AuthConfig& config, std::string_view redirect_to, std::string_view body) {
  auto json = parse_body(body, {"email"});
  if (!json) return json.error();
  const std::string email = normalize_email(member(*json, "email"));
  // Also catches an empty address, since the pattern needs at least one character before the "@".
  if (!valid_email(email))
    return error_reply(400, "validation_failed", "Unable to validate email address: invalid format");

  auto lock = DataLock::acquire(config.data_dir);
  if (!lock) return internal_error(lock.error());
  auto data = load(config.data_dir);
  if (!data) return internal_error(data.error());
  Json* user = find_user_by_email(*data, email);
  // Unknown addresses get the same answer, so the endpoint does not reveal which accounts exist.
  if (user == nullptr) return json_reply(200, Json::object(), "recover: no account");
  const std::int64_t now = config.now();
  if (auto wait = too_soon(config, *user, "recovery_sent_at", now)) return *wait;
  // Overwrites the digest of any earlier request, so only the newest reset link works.
  const std::string token = random_token(24);
  (*user)["recovery_sent_at"] = now;
  (*user)["recovery_token_sha256"] = sha256_hex(token);
  if (auto ok = save_users(config.data_dir, *data); !ok) return internal_error(ok.error());
  // The link leads to the reset page the launcher named; on the stack that page is served by reset_page.
  const std::string link = std::string(redirect_to) +
                           (redirect_to.find('?') == std::string_view::npos ? "?" : "&") + "token=" + token;
  // Sent after the save has succeeded, so the link in the mail matches a digest that is already on
  // disk.
  if (config.mail) config.mail("mail to " + email + ": reset your password: " + link);
  return json_reply(200, Json::object(), "recover " + email);
}

Reply verify_request(const AuthConfig& config, std::string_view type, std::string_view token) {
  const auto page = [](int status, const std::string& text, std::string note) {
    return Reply{
        status, "text/html; charset=utf-8",
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brisvane</title></head><body><p>" + text +
            "</p></body></html>\n",
        std::move(note)};
  };
  // Turned away before the lock is taken, so a malformed link costs no file access.
  if (type != "signup" || token.empty())
    return page(400, "This link is not a sign-up confirmation link.", "verify: bad link");
  auto lock = DataLock::acquire(config.data_dir);
  if (!lock) return internal_error(lock.error());
  auto data = load(config.data_dir);
  if (!data) return internal_error(data.error());
  const std::string digest = sha256_hex(token);
  const std::int64_t now = config.now();
  // A link sent at 1000 works until 87399 and is refused from 87400 on. The break then leads to
  // the same 403 page as an unknown token.
  for (Json& user : data->users["users"]) {
    // A used link has its digest set to null, which equals no text, so following it a second time
    // ends in the 403 page. send_confirmation sets digest and time together, so a match here also
    // has a sending time.
    if (user["confirmation_token_sha256"] != digest) continue;
    // Links are valid for one day, like the hosted service's default.
    if (user["confirmation_sent_at"].get<std::int64_t>() + std::int64_t{24} * 3600 <= now) break;
    user["confirmed_at"] = now;
    user["confirmation_token_sha256"] = nullptr;
    user["updated_at"] = now;
    if (auto ok = save_users(config.data_dir, *data); !ok) return internal_error(ok.error());
    const std::string email = user["email"].get<std::string>();
    return page(200, "Your e-mail address " + email + " is confirmed. You can sign in from the launcher now.",
                "confirmed " + email);
  }
  return page(403, "Email link is invalid or has expired.", "verify: unknown or expired link");
}

namespace {

// Escapes both quote characters too, so the result fits inside quoted attribute values as well as
// in text. The single pass matters: the ampersands it writes are not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// body_html goes into the page as it is, so callers must pass variable text through html_escape
// first.
Reply html_page(int status, const std::string& body_html, std::string note) {
  return Reply{status, "text/html; charset=utf-8",
               "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
               "content=\"width=device-width\"><title>Brisvane: reset your password</title></head><body>" +
                   body_html + "</body></html>\n",
               std::move(note)};
}

// The account whose reset link carries `token`, while the link is unused and less than an hour old.
Json* user_by_recovery_token(AuthData& data, std::string_view token, std::int64_t now) {
  // Without a token there is nothing to look up, so the users are not searched.
  if (token.empty()) return nullptr;
  const std::string digest = sha256_hex(token);
  for (Json& user : data.users["users"]) {
    // The member is absent until the first recovery request and null once a link has been used;
    // both are skipped.
    if (!user.contains("recovery_token_sha256") || user["recovery_token_sha256"] != digest) continue;
    const Json& sent = user["recovery_sent_at"];
    // A link sent at 1000 works until 4599 and is refused from 4600 on. The search stops here
    // because the digest has already named its account.
    if (!sent.is_number_integer() || sent.get<std::int64_t>() + 3600 <= now) return nullptr;
    return &user;
  }
  return nullptr;
}

// The token goes into a hidden field, so the submitted form brings it back and reset_submit can
// find the account again. All three arguments are escaped here, so callers pass them raw.
std::string reset_form(std::string_view token, std::string_view email, std::string_view problem) {
  std::string html = "<h1>Choose a new password</h1><p>For " + html_escape(email) + ".</p>";
  // Empty on the first showing; reset_submit passes a message when it shows the form again.
  if (!problem.empty()) html += "<p role=\"alert\">" + html_escape(problem) + "</p>";
  html += "<form method=\"post\" action=\"/reset-password\"><input type=\"hidden\" name=\"token\" value=\"" +
          html_escape(token) +
          "\"><p><label>New password <input type=\"password\" name=\"password\" minlength=\"6\" required "
          "autocomplete=\"new-password\"></label></p><p><button type=\"submit\">Change "
          "password</button></p></form>";
  return html;
}

// Shared by reset_page and reset_submit, so unknown, used and expired links read the same in both
// steps.
const char* const invalid_link_text =
    "This reset link is invalid or has expired. Ask the launcher for a new one.";

}  // namespace

// Only looks the token up and saves nothing, so opening or reloading the page does not use up the
// link.
Reply reset_page(const AuthConfig& config, std::string_view token) {
  auto lock = DataLock::acquire(config.data_dir);
  if (!lock) return internal_error(lock.error());
  auto data = load(config.data_dir);
  if (!data) return internal_error(data.error());
  const Json* user = user_by_recovery_token(*data, token, config.now());
  if (user == nullptr)
    return html_page(403, std::string("<p>") + invalid_link_text + "</p>", "reset: bad link");
  return html_page(200, reset_form(token, user->at("email").get<std::string>(), ""), "reset form");
}

Reply reset_submit(const AuthConfig& config, std::string_view token, std::string_view password) {
  auto lock = DataLock::acquire(config.data_dir);
  if (!lock) return internal_error(lock.error());
  auto data = load(config.data_dir);
  if (!data) return internal_error(data.error());
  const std::int64_t now = config.now();
  // Looked up again rather than relying on the earlier page: the link may have expired or been
  // used since the form was shown.
  Json* user = user_by_recovery_token(*data, token, now);
  if (user == nullptr)
    return html_page(403, std::string("<p>") + invalid_link_text + "</p>", "reset: bad link");
  const std::string email = user->at("email").get<std::string>();
  // The browser's minlength does not bind other clients, so the length is checked here too. The
  // token is left untouched, and the form shown again can be submitted with it.
  if (password.size() < 6)
    return html_page(422, reset_form(token, email, "Password should be at least 6 characters."),
                     "reset: weak password");
  // Done after the token and length checks, so hashing work is spent only on a request that can
  // succeed.
  auto hash = hash_password(password);
  if (!hash) return internal_error(hash.error());
  (*user)["password"] = *hash;
  (*user)["recovery_token_sha256"] = nullptr;
  (*user)["updated_at"] = now;
  // Following the link proves the address, as a confirmation link would.
  if ((*user)["confirmed_at"].is_null()) (*user)["confirmed_at"] = now;
  // The new password and the cleared digest go out in the same write, so a link is used up exactly
  // when its password change is stored.
  if (auto ok = save_users(config.data_dir, *data); !ok) return internal_error(ok.error());
  return html_page(200,
                   "<h1>Password changed</h1><p>The password of " + html_escape(email) +
                       " is changed. Sign in from the launcher with the new password.</p>",
                   "password reset " + email);
}

// Confirms an account without its link. Calling it again keeps the first confirmation time, and
// clearing the digest makes a link that is still pending stop working.
Result<void> confirm_account(const fs::path& data_dir, std::string_view email, std::int64_t now) {
  auto lock = DataLock::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto data = load(data_dir);
  if (!data) return std::unexpected(data.error());
  // Stored addresses are normalized, so the given one must be too before the exact comparison.
  const std::string key = normalize_email(email);
  Json* user = find_user_by_email(*data, key);
  if (user == nullptr) return std::unexpected("there is no account for " + key);
  if ((*user)["confirmed_at"].is_null()) (*user)["confirmed_at"] = now;
  (*user)["confirmation_token_sha256"] = nullptr;
  (*user)["updated_at"] = now;
  return save_users(data_dir, *data);
}

// Returns how many usable tokens were ended, which may be 0 for an account that exists; an unknown
// account is an error instead.
Result<int> revoke_sessions(const fs::path& data_dir, std::string_view email, std::int64_t now) {
  auto lock = DataLock::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto data = load(data_dir);
  if (!data) return std::unexpected(data.error());
  const std::string key = normalize_email(email);
  Json* user = find_user_by_email(*data, key);
  if (user == nullptr) return std::unexpected("there is no account for " + key);
  int revoked = 0;
  for (Json& t : data->tokens["tokens"]) {
    if (t["user_id"] != (*user)["id"]) continue;
    // Counted before the state is overwritten. Of one active, one expired and one rotated token
    // all three become revoked, but the result is 1.
    if (t["state"] == "active" && t["expires_at"].get<std::int64_t>() > now) ++revoked;
    // A rotated token loses that state as well, so using it again is then answered as revoked
    // rather than as reuse.
    t["state"] = "revoked";
  }
  if (auto ok = save_tokens(data_dir, *data); !ok) return std::unexpected(ok.error());
  return revoked;
}

// Picks four members by name, so password hashes and link digests stay out of the list.
Result<Json> list_accounts(const fs::path& data_dir) {
  auto lock = DataLock::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto data = load(data_dir);
  if (!data) return std::unexpected(data.error());
  // Starts as an array, so having no accounts gives [] and not null.
  Json out = Json::array();
  for (const Json& user : data->users["users"])
    out.push_back({{"email", user["email"]},
                   {"id", user["id"]},
                   {"created_at", time_or_null(user, "created_at")},
                   {"confirmed_at", time_or_null(user, "confirmed_at")}});
  return out;
}

}  // namespace devstack
