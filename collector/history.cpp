// The page's bounded store of series and points (see history.h). Calls
// nothing of the collector.
//
// Sequence numbers order every change (a point added, a series removed), so
// that a reader that holds the last one it saw gets exactly what came after
// it.
#include "history.h"

#include <charconv>

namespace collector {
namespace {

using ojson = nlohmann::ordered_json;

bool is_own_field(const std::string &key) { return key == "metric_name" || key == "metric_type" || key == "_value"; }

void put_number(std::string &out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, ec == std::errc{} ? end : buf);
}

void put_number(std::string &out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, ec == std::errc{} ? end : buf);
}

}  // namespace

void history_s::add(const std::vector<ojson> &events, double now) {
  std::lock_guard lock(mu_);
  double cutoff = now - limits_.window;
  for (const auto &ev : events) add_one(ev, cutoff);
}

void history_s::add_one(const ojson &ev, double cutoff) {
  ++counts_.events;
  double time = ev["time"].get<double>();
  if (time < cutoff) {
    ++counts_.too_old;
    return;
  }
  const ojson &fields = ev["fields"];
  const auto &host = ev["host"].get_ref<const std::string &>();
  const auto &plugin = fields["metric_type"].get_ref<const std::string &>();
  const auto &metric = fields["metric_name"].get_ref<const std::string &>();

  // The series' name: host, plug-in, metric name and dimensions as JSON
  // text, which no two different series share (a string may hold NUL).
  ojson dims = ojson::object();
  for (const auto &[k, v] : fields.items())
    if (!is_own_field(k)) dims[k] = v;
  std::string key = ojson::array({host, plugin, metric, dims}).dump(-1, ' ', false, ojson::error_handler_t::replace);
  if (key.size() > HISTORY_KEY_MAX) {
    ++counts_.too_long;
    return;
  }

  auto found = index_.find(key);
  lru_t::iterator it;
  if (found == index_.end()) {
    if (lru_.size() >= limits_.series) {
      ++counts_.series_dropped;
      remove(lru_.begin());
    }
    series_s s;
    s.key = std::move(key);
    s.id = next_id_++;
    s.created = seq_ + 1;  // the sequence number its first point gets below
    s.info = ojson{{"id", s.id}, {"host", host}, {"plugin", plugin}, {"metric", metric}, {"dims", dims}}.dump(
        -1, ' ', false, ojson::error_handler_t::replace);
    it = lru_.insert(lru_.end(), std::move(s));
    index_.emplace(it->key, it);
  } else {
    it = found->second;
    lru_.splice(lru_.end(), lru_, it);  // now the most recently updated
  }

  series_s &s = *it;
  while (!s.points.empty() && s.points.front().time < cutoff) {
    s.points.pop_front();
    --counts_.points;
  }
  if (s.points.size() >= limits_.points) {
    s.points.pop_front();
    --counts_.points;
    ++counts_.points_dropped;
  }
  s.points.push_back({time, fields["_value"].get<double>(), ++seq_});
  ++counts_.points;
  s.updated = seq_;
}

void history_s::remove(lru_t::iterator it) {
  removed_.emplace_back(++seq_, it->id);
  if (removed_.size() > HISTORY_REMOVED_MAX) {
    removed_floor_ = removed_.front().first;
    removed_.pop_front();
  }
  counts_.points -= it->points.size();
  index_.erase(it->key);
  lru_.erase(it);
}

// Lets points age out of the window, and series with them. Readers do the
// same on their side, so this is only about memory: once a second is enough.
void history_s::prune(double now) {
  if (now >= pruned_at_ && now - pruned_at_ < 1) return;
  pruned_at_ = now;
  double cutoff = now - limits_.window;
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    auto &points = it->points;
    while (!points.empty() && points.front().time < cutoff) {
      points.pop_front();
      --counts_.points;
    }
    if (points.empty()) remove(it);
    it = next;
  }
}

std::string history_s::changes(uint64_t run, uint64_t since, double now) {
  std::lock_guard lock(mu_);
  prune(now);
  bool reset = run != run_ || since == 0 || since > seq_ || since < removed_floor_;
  if (reset) since = 0;

  std::string out;
  out.reserve(4096);
  out += "{\"run\":";
  put_number(out, run_);
  out += ",\"cursor\":";
  put_number(out, seq_);
  out += reset ? ",\"reset\":true" : ",\"reset\":false";
  out += ",\"now\":";
  put_number(out, now);
  out += ",\"window\":";
  put_number(out, limits_.window);
  out += ",\"limits\":{\"series\":";
  put_number(out, static_cast<uint64_t>(limits_.series));
  out += ",\"points\":";
  put_number(out, static_cast<uint64_t>(limits_.points));
  out += "},\"counts\":{\"events\":";
  put_number(out, counts_.events);
  out += ",\"series\":";
  put_number(out, static_cast<uint64_t>(lru_.size()));
  out += ",\"points\":";
  put_number(out, counts_.points);
  out += ",\"points_dropped\":";
  put_number(out, counts_.points_dropped);
  out += ",\"series_dropped\":";
  put_number(out, counts_.series_dropped);
  out += ",\"too_old\":";
  put_number(out, counts_.too_old);
  out += ",\"too_long\":";
  put_number(out, counts_.too_long);
  out += "}";

  // Series updated after `since` are at the end of the list, newest last.
  auto first_changed = lru_.end();
  while (first_changed != lru_.begin() && std::prev(first_changed)->updated > since) --first_changed;

  out += ",\"series\":[";
  bool comma = false;
  for (auto it = first_changed; it != lru_.end(); ++it) {
    if (it->created <= since) continue;
    if (comma) out += ',';
    out += it->info;
    comma = true;
  }
  out += "],\"removed\":[";
  comma = false;
  if (!reset) {
    auto r = removed_.end();
    while (r != removed_.begin() && std::prev(r)->first > since) --r;
    for (; r != removed_.end(); ++r) {
      if (comma) out += ',';
      put_number(out, r->second);
      comma = true;
    }
  }
  out += "],\"points\":[";
  comma = false;
  for (auto it = first_changed; it != lru_.end(); ++it) {
    const auto &points = it->points;
    auto p = points.end();
    while (p != points.begin() && std::prev(p)->seq > since) --p;
    if (p == points.end()) continue;
    if (comma) out += ',';
    out += '[';
    put_number(out, it->id);
    for (; p != points.end(); ++p) {
      out += ',';
      put_number(out, p->time);
      out += ',';
      put_number(out, p->value);
    }
    out += ']';
    comma = true;
  }
  out += "]}";
  return out;
}

history_counts_t history_s::counts() {
  std::lock_guard lock(mu_);
  history_counts_t c = counts_;
  c.series = lru_.size();
  return c;
}

}  // namespace collector
