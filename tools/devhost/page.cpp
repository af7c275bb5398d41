// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "devhost.h"

#ifdef BRISVANE_DEVHOST_EMBEDDED_PAGE
#include "shell/page_assets.h"
#endif

namespace devhost {

namespace {

// Compares the last extension exactly, case included: "app.js.map" is looked up as ".map" and gets
// JSON, while ".PNG" matches nothing and falls back to the generic binary type.
std::string media_type_for(const std::filesystem::path& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const std::string extension = path.extension().string();
  for (const auto& [suffix, type] : types)
    if (extension == suffix) return type;
  return "application/octet-stream";
}

// Only plain downward paths: "/a/b.js". No "..", ".", empty segments, backslashes or NUL bytes.
bool is_plain_path(std::string_view path) {
  // A lone "/" is refused here; find_page_file rewrites it to "/index.html" first.
  if (!path.starts_with('/') || path.size() < 2) return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::string_view rest = path.substr(1);
  // Takes one segment per round. "/a/b.js" yields "a" and then "b.js", where no slash is left and
  // the path passes. "/a//b" and "/a/" both yield an empty segment and fail.
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// Reads a file below the page directory as raw bytes. It does not check the path itself, so
// callers must pass one that is_plain_path has accepted.
std::optional<PageFile> from_dir(const std::filesystem::path& dir, std::string_view path) {
  // The leading slash has to go: joining an absolute path with the / operator would discard dir
  // and name a file at the root of the file system.
  const auto file_path = dir / std::filesystem::path(path.substr(1));
  std::error_code error;
  // Directories and missing files end here as "not found"; the error_code overload keeps a failed
  // query from throwing.
  if (!std::filesystem::is_regular_file(file_path, error)) return std::nullopt;
  std::ifstream file(file_path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return PageFile{media_type_for(file_path), std::move(bytes)};
}

}  // namespace

// Decided at compile time by the same macro that guards the embedded lookup in find_page_file, so
// the two always agree.
bool has_embedded_page() {
#ifdef BRISVANE_DEVHOST_EMBEDDED_PAGE
  return true;
#else
  return false;
#endif
}

// Resolves in a fixed order: rewrite "/", reject paths that are not plain, then look in exactly
// one source. The path check comes before both sources, so neither sees an unchecked path.
std::optional<PageFile> find_page_file(const PageSource& source, std::string_view path) {
  if (path == "/") path = "/index.html";
  if (!is_plain_path(path)) return std::nullopt;
  // A configured directory replaces the embedded page completely; a file missing there is not
  // looked up in the embedded one.
  if (source.dir) return from_dir(*source.dir, path);
#ifdef BRISVANE_DEVHOST_EMBEDDED_PAGE
  if (const shell::PageFile* file = shell::find_page_file(path))
    return PageFile{std::string(file->media_type), std::string(file->bytes)};
#endif
  return std::nullopt;
}

// Finds the head tag in a lowercased copy and inserts into the untouched original. Lowercasing
// byte by byte keeps the length, so a position in one is valid in the other. In
// "<html><HEAD><title>" the tag starts at 6 and its ">" is at 11, so the script goes in at 12.
std::string inject_bridge(std::string_view index_html) {
  const std::string tag = "<script src=\"" + std::string(bridge_path) + "\"></script>";
  std::string lower(index_html);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // UTF-8 text can be where char is signed.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string html(index_html);
  for (std::size_t at = lower.find("<head"); at != std::string::npos; at = lower.find("<head", at + 1)) {
    // The character after "<head" tells the element from longer names. At the end of the text it
    // is NUL, which counts as no match.
    const char after = at + 5 < lower.size() ? lower[at + 5] : '\0';
    if (after != '>' && !std::isspace(static_cast<unsigned char>(after))) continue;  // <header> is not <head>
    // The search for ">" skips over attributes, so the script lands after the whole opening tag.
    // If the tag is never closed, the loop ends and the script is put in front of the page
    // instead.
    const auto close = lower.find('>', at);
    if (close == std::string::npos) break;
    return html.insert(close + 1, tag);
  }
  // No head element: the script still has to come before everything else.
  return tag + html;
}

// Builds the script from a fixed template with three placeholders, filled in at the end with JSON
// values. The template is a raw string, so backslashes such as those in "\n\n" reach the browser
// as written, and comments inside it are served too.
std::string bridge_script(std::string_view token, std::string_view website_base_url,
                          std::string_view launcher_version, std::string_view updated_from) {
  // In the script, readEvents keeps one stream open and reconnects a second after it ends; drain
  // cuts the text into events and keeps an incomplete rest for the next chunk. It calls deliver
  // before noteEvent, so listeners have run when a held answer is released: an answer with count 5
  // waits while lastEvent is 3 and continues at id 5. Both waits in post give up after 3 seconds,
  // so a stalled stream delays a call but cannot block it. A body with "error" rejects the call,
  // one with "ok" resolves it.
  std::string script = R"JS(// The page's door to the launcher's native side, served by launcher-devhost.
(() => {
  "use strict";
  const token = @TOKEN@;
  const websiteBaseUrl = @WEBSITE@;
  const launcher = Object.freeze(@LAUNCHER@);
  const listeners = new Map();

  function deliver(name, data) {
    const handlers = listeners.get(name);
    if (!handlers || handlers.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(data);
    } catch (error) {
      console.error("launcher-devhost: event " + name + " carried no JSON", error);
      return;
    }
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Dispatches the complete server-sent events in `buffer` and returns what is left of it.
  function drain(buffer) {
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      let name = "message";
      let id = null;
      const data = [];
      for (const line of block.split("\n")) {
        if (line === "" || line.startsWith(":")) continue;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? "" : line.slice(colon + 1);
        if (value.startsWith(" ")) value = value.slice(1);
        if (field === "event") name = value;
        else if (field === "data") data.push(value);
        else if (field === "id") id = Number(value);
      }
      if (data.length > 0) deliver(name, data.join("\n"));
      if (id !== null && Number.isFinite(id)) noteEvent(id);
    }
    return buffer;
  }

  // Answers come on their own connections, events on the stream: an answer is held until the events that were
  // emitted before it (its X-Launcher-Events count) have been delivered, so listeners see them in order.
  let lastEvent = -1;
  let eventWaiters = [];
  function noteEvent(id) {
    lastEvent = Math.max(lastEvent, id);
    const ready = eventWaiters.filter((waiter) => waiter.count <= lastEvent);
    eventWaiters = eventWaiters.filter((waiter) => waiter.count > lastEvent);
    for (const waiter of ready) waiter.resolve();
  }
  function eventsDelivered(count) {
    if (!(count > lastEvent)) return Promise.resolve();
    return new Promise((resolve) => eventWaiters.push({ count, resolve }));
  }

  // One event stream serves every subscription. It is read with fetch rather than EventSource because
  // EventSource cannot send the token header. Calls wait (briefly) for it to open, so the events a command
  // emits are not missed.
  let markOpen;
  const opened = new Promise((resolve) => {
    markOpen = resolve;
  });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function readEvents() {
    for (;;) {
      try {
        const response = await fetch("/events", { headers: { "X-Launcher-Token": token }, cache: "no-store" });
        if (!response.ok || !response.body) throw new Error("the event stream answered " + response.status);
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          markOpen();
          buffer = drain(buffer + value);
        }
      } catch (error) {
        console.warn("launcher-devhost: event stream interrupted", error);
      }
      markOpen();
      await pause(1000);
    }
  }

  async function post(path, body) {
    await Promise.race([opened, pause(3000)]);
    let response;
    try {
      response = await fetch(path, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Launcher-Token": token },
        body: JSON.stringify(body),
        cache: "no-store",
      });
    } catch (error) {
      throw "the dev host cannot be reached: " + (error && error.message ? error.message : String(error));
    }
    const emitted = Number(response.headers.get("X-Launcher-Events"));
    if (Number.isFinite(emitted) && emitted > 0) await Promise.race([eventsDelivered(emitted), pause(3000)]);
    let answer;
    try {
      answer = await response.json();
    } catch {
      throw "the dev host answered " + response.status + " without JSON";
    }
    if (answer !== null && typeof answer === "object" && !Array.isArray(answer)) {
      if ("error" in answer) throw typeof answer.error === "string" ? answer.error : JSON.stringify(answer.error);
      if ("ok" in answer) return answer.ok;
    }
    throw "the dev host answered " + response.status + " with an unexpected body";
  }

  const openableSchemes = ["http:", "https:", "mailto:", "tel:"];

  window.__BRISVANE__ = Object.freeze({
    websiteBaseUrl,
    launcher,
    invoke(name, args) {
      return post("/invoke/" + encodeURIComponent(String(name)), args === undefined ? {} : args);
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      // A wrapper per subscription, so the same handler subscribed twice is called twice and unsubscribed once.
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return () => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(entry);
      };
    },
    checkUpdate() {
      return post("/updater/check", {});
    },
    downloadAndInstall() {
      return post("/updater/download-and-install", {});
    },
    relaunch() {
      return post("/process/restart", {});
    },
    // A browser tab cannot end the program that serves it; the dev host keeps running.
    exit(_code) {
      return Promise.resolve(null);
    },
    // The dev host opens nothing: it only checks the address as the launcher would.
    openUrl(url) {
      let parsed;
      try {
        parsed = new URL(String(url));
      } catch {
        return Promise.reject("not a valid address: " + String(url));
      }
      if (!openableSchemes.includes(parsed.protocol))
        return Promise.reject("addresses of the kind " + parsed.protocol + " are not opened");
      return Promise.resolve(null);
    },
  });

  readEvents();
})();
)JS";
  // Replaces the first occurrence only, so each placeholder should appear once. It must be
  // present: if find returned npos, string::replace would throw std::out_of_range.
  auto replace = [&](std::string_view placeholder, const std::string& value) {
    script.replace(script.find(placeholder), placeholder.size(), value);
  };
  // dump() supplies the surrounding quotes and escapes the content, so the placeholders stand
  // unquoted in the template: a token ab12 becomes the literal "ab12".
  replace("@TOKEN@", core::Json(std::string(token)).dump());
  replace("@WEBSITE@", core::Json(std::string(website_base_url)).dump());
  core::Json launcher = core::Json::object();
  launcher["version"] = std::string(launcher_version);
  // No previous version is passed as null rather than an empty string, so the page can test for it
  // directly. The version field is a string in either case.
  launcher["updatedFrom"] =
      updated_from.empty() ? core::Json(nullptr) : core::Json(std::string(updated_from));
  // The object's JSON text is inserted as a JavaScript object literal inside Object.freeze, so
  // page code cannot change its fields.
  replace("@LAUNCHER@", launcher.dump());
  return script;
}

}  // namespace devhost
