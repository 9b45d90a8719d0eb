#include "state.h"

#include "codec.h"
#include "files.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kalvero::sandbox {

Company* State::company_by_id(std::int64_t id) {
  for (auto& company : companies) {
    if (company.id == id) {
      return &company;
    }
  }
  return nullptr;
}

Company* State::company_by_name(const std::string& name) {
  for (auto& company : companies) {
    if (company.name == name) {
      return &company;
    }
  }
  return nullptr;
}

Company& State::find_or_create_company(const std::optional<std::string>& name,
                                       const std::vector<Year>& years) {
  if (name) {
    if (Company* existing = company_by_name(*name)) {
      return *existing;
    }
  }
  std::int64_t id = 1;
  for (const auto& company : companies) {
    id = std::max(id, company.id + 1);
  }
  std::string new_name = name ? *name : fmt::format("Företag {}", id);
  // An unnamed company never takes the name of a named one.
  while (!name && company_by_name(new_name) != nullptr) {
    new_name += "+";
  }
  companies.push_back(Company{id, std::move(new_name), years});
  return companies.back();
}

Code* State::code_by_hash(const std::string& hash) {
  for (auto& code : codes) {
    if (code.hash == hash) {
      return &code;
    }
  }
  return nullptr;
}

TokenPair* State::token_by_access(const std::string& hash) {
  for (auto& pair : tokens) {
    if (pair.access_hash == hash) {
      return &pair;
    }
  }
  return nullptr;
}

TokenPair* State::token_by_refresh(const std::string& hash) {
  for (auto& pair : tokens) {
    if (pair.refresh_hash == hash) {
      return &pair;
    }
  }
  return nullptr;
}

StoredFile* State::file_by_id(std::int64_t company, const std::string& id) {
  for (auto& file : files) {
    if (file.company == company && file.id == id) {
      return &file;
    }
  }
  return nullptr;
}

const StoredVoucher* State::voucher(std::int64_t company, std::int64_t year,
                                    const std::string& series, std::int64_t number) const {
  for (const auto& v : vouchers) {
    if (v.company == company && v.year == year && v.series == series && v.number == number) {
      return &v;
    }
  }
  return nullptr;
}

bool State::file_connected(std::int64_t company, const std::string& file_id) const {
  for (const auto& c : connections) {
    if (c.company == company && c.file_id == file_id) {
      return true;
    }
  }
  return false;
}

std::int64_t State::next_voucher_number(std::int64_t company, std::int64_t year,
                                        const std::string& series) const {
  std::int64_t highest = 0;
  for (const auto& v : vouchers) {
    if (v.company == company && v.year == year && v.series == series) {
      highest = std::max(highest, v.number);
    }
  }
  return highest + 1;
}

std::pair<std::string, std::string> State::issue_pair(std::int64_t company,
                                                      const std::string& scope,
                                                      std::int64_t lifetime,
                                                      const std::string& origin,
                                                      std::int64_t now_ms) {
  std::string access = random_hex(32);
  std::string refresh = random_hex(32);
  tokens.push_back(TokenPair{sha256_hex(access), sha256_hex(refresh), company, scope, origin,
                             now_ms, now_ms + lifetime * 1000, false, false});
  return {std::move(access), std::move(refresh)};
}

nlohmann::ordered_json State::to_json() const {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  out["companies"] = ordered_json::array();
  for (const auto& c : companies) {
    ordered_json years = ordered_json::array();
    for (const auto& y : c.years) {
      years.push_back({{"Id", y.id},
                       {"FromDate", y.from_date},
                       {"ToDate", y.to_date},
                       {"AccountChartType", y.chart}});
    }
    out["companies"].push_back({{"id", c.id}, {"name", c.name}, {"years", years}});
  }
  out["codes"] = ordered_json::array();
  for (const auto& c : codes) {
    out["codes"].push_back({{"hash", c.hash},
                            {"company", c.company},
                            {"scope", c.scope},
                            {"redirect_uri", c.redirect_uri},
                            {"expires_ms", c.expires_ms},
                            {"used", c.used}});
  }
  out["tokens"] = ordered_json::array();
  for (const auto& t : tokens) {
    out["tokens"].push_back({{"access_hash", t.access_hash},
                             {"refresh_hash", t.refresh_hash},
                             {"company", t.company},
                             {"scope", t.scope},
                             {"origin", t.origin},
                             {"issued_ms", t.issued_ms},
                             {"expires_ms", t.expires_ms},
                             {"refresh_used", t.refresh_used},
                             {"revoked", t.revoked}});
  }
  out["vouchers"] = ordered_json::array();
  for (const auto& v : vouchers) {
    out["vouchers"].push_back({{"company", v.company},
                               {"year", v.year},
                               {"series", v.series},
                               {"number", v.number},
                               {"date", v.date},
                               {"description", v.description},
                               {"rows", v.rows},
                               {"created_ms", v.created_ms}});
  }
  out["files"] = ordered_json::array();
  for (const auto& f : files) {
    out["files"].push_back({{"id", f.id},
                            {"company", f.company},
                            {"name", f.name},
                            {"size", f.size},
                            {"sha256", f.sha256},
                            {"created_ms", f.created_ms}});
  }
  out["connections"] = ordered_json::array();
  for (const auto& c : connections) {
    out["connections"].push_back({{"company", c.company},
                                  {"year", c.year},
                                  {"file_id", c.file_id},
                                  {"series", c.series},
                                  {"number", c.number}});
  }
  ordered_json requests = ordered_json::object();
  for (const auto& [key, count] : counters.requests) {
    requests[key] = count;
  }
  out["counters"] = {{"requests", requests},
                     {"voucher_posts", counters.voucher_posts},
                     {"connections", counters.connections},
                     {"tls_full_handshakes", counters.tls_full_handshakes},
                     {"tls_resumed_sessions", counters.tls_resumed_sessions}};
  return out;
}

std::expected<State, std::string> State::from_json(const nlohmann::json& json) {
  // nlohmann throws on a type mismatch; the state file is ours, so any mismatch means the file
  // was damaged or written by someone else.
  try {
    State state;
    for (const auto& c : json.at("companies")) {
      Company company{c.at("id").get<std::int64_t>(), c.at("name").get<std::string>(), {}};
      for (const auto& y : c.at("years")) {
        company.years.push_back(Year{y.at("Id").get<std::int64_t>(),
                                     y.at("FromDate").get<std::string>(),
                                     y.at("ToDate").get<std::string>(),
                                     y.at("AccountChartType").get<std::string>()});
      }
      state.companies.push_back(std::move(company));
    }
    for (const auto& c : json.at("codes")) {
      state.codes.push_back(Code{c.at("hash").get<std::string>(),
                                 c.at("company").get<std::int64_t>(),
                                 c.at("scope").get<std::string>(),
                                 c.at("redirect_uri").get<std::string>(),
                                 c.at("expires_ms").get<std::int64_t>(),
                                 c.at("used").get<bool>()});
    }
    for (const auto& t : json.at("tokens")) {
      state.tokens.push_back(TokenPair{t.at("access_hash").get<std::string>(),
                                       t.at("refresh_hash").get<std::string>(),
                                       t.at("company").get<std::int64_t>(),
                                       t.at("scope").get<std::string>(),
                                       t.at("origin").get<std::string>(),
                                       t.at("issued_ms").get<std::int64_t>(),
                                       t.at("expires_ms").get<std::int64_t>(),
                                       t.at("refresh_used").get<bool>(),
                                       t.at("revoked").get<bool>()});
    }
    for (const auto& v : json.at("vouchers")) {
      state.vouchers.push_back(StoredVoucher{v.at("company").get<std::int64_t>(),
                                             v.at("year").get<std::int64_t>(),
                                             v.at("series").get<std::string>(),
                                             v.at("number").get<std::int64_t>(),
                                             v.at("date").get<std::string>(),
                                             v.at("description").get<std::string>(),
                                             nlohmann::ordered_json(v.at("rows")),
                                             v.at("created_ms").get<std::int64_t>()});
    }
    for (const auto& f : json.at("files")) {
      state.files.push_back(StoredFile{f.at("id").get<std::string>(),
                                       f.at("company").get<std::int64_t>(),
                                       f.at("name").get<std::string>(),
                                       f.at("size").get<std::int64_t>(),
                                       f.at("sha256").get<std::string>(),
                                       f.at("created_ms").get<std::int64_t>()});
    }
    for (const auto& c : json.at("connections")) {
      state.connections.push_back(FileConnection{c.at("company").get<std::int64_t>(),
                                                 c.at("year").get<std::int64_t>(),
                                                 c.at("file_id").get<std::string>(),
                                                 c.at("series").get<std::string>(),
                                                 c.at("number").get<std::int64_t>()});
    }
    const auto& counters = json.at("counters");
    for (const auto& [key, count] : counters.at("requests").items()) {
      state.counters.requests[key] = count.get<std::int64_t>();
    }
    state.counters.voucher_posts = counters.at("voucher_posts").get<std::int64_t>();
    state.counters.connections = counters.at("connections").get<std::int64_t>();
    state.counters.tls_full_handshakes = counters.at("tls_full_handshakes").get<std::int64_t>();
    state.counters.tls_resumed_sessions = counters.at("tls_resumed_sessions").get<std::int64_t>();
    return state;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("oväntat innehåll: ") + e.what());
  }
}

std::expected<State, std::string> State::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      return State{};
    }
    return std::unexpected(fmt::format("{}: kan inte läsas", file.string()));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const auto json = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return std::unexpected(fmt::format("{}: ogiltig JSON", file.string()));
  }
  auto state = from_json(json);
  if (!state) {
    return std::unexpected(fmt::format("{}: {}", file.string(), state.error()));
  }
  return state;
}

std::expected<void, std::string> State::save(const std::filesystem::path& file) const {
  // Texts that came from outside may hold invalid UTF-8 (a company name in a consent address);
  // they are kept with replacement characters, as GET /control/state shows them.
  return replace_file(
      file, to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

StateStore::StateStore(State state, std::optional<std::filesystem::path> folder)
    : state_(std::move(state)), folder_(std::move(folder)) {}

std::expected<void, std::string> StateStore::Locked::save() {
  if (!store_.folder_) {
    return {};
  }
  if (auto saved = store_.state_.save(state_file(*store_.folder_)); !saved) {
    return saved;
  }
  store_.unsaved_ = false;
  return {};
}

std::expected<void, std::string> StateStore::flush() {
  auto locked = lock();
  if (!unsaved_) {
    return {};
  }
  return locked.save();
}

std::filesystem::path state_file(const std::filesystem::path& folder) {
  return folder / "state.json";
}

}  // namespace kalvero::sandbox
