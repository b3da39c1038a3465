/*
 * Turns one collected status document into a root name and the attribute map of each child.
 * document_part cuts out the text after the first XML declaration, and parse_xml checks its shape
 * and reads it with pugixml. When that fails, repair_attribute_values escapes stray '<' and '&'
 * inside quoted values, and the parse is tried once more. Names and values pass through
 * decode_utf8_lossy, so invalid bytes never reach the status.
 */
#include "sources/scanner_parse.h"

#include <cctype>
#include <cstdio>
#include <span>

#include <pugixml.hpp>

#include "base/logging.h"
#include "sources/mindshare_message.h"

namespace vemo {
namespace {

constexpr std::string_view kDeclarationStart = "<?xml";

// pugixml gives NUL-terminated strings. Their bytes are reinterpreted as unsigned and decoded,
// with invalid sequences replaced.
std::string utf8(const char* text) {
  std::string_view view(text);
  return decode_utf8_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()));
}

// The text after the first declaration, up to the next one.
std::optional<std::string_view> document_part(std::string_view text) {
  std::size_t start = text.find(kDeclarationStart);
  if (start == std::string_view::npos) return std::nullopt;
  // The declaration must be closed by "?>"; an unclosed one gives nothing.
  std::size_t end_of_decl = text.find("?>", start);
  if (end_of_decl == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(end_of_decl + 2);
  // When no second declaration follows, find returns npos and substr keeps the whole rest.
  return rest.substr(0, rest.find(kDeclarationStart));
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// One element at the top and nothing else but white space, comments or
// processing instructions. The parser itself drops stray text around the
// root, so that is checked on the text.
std::optional<ScannerInfo> parse_xml(std::string_view xml) {
  std::size_t first = xml.find_first_not_of(" \t\r\n");
  // The text must begin with '<' after white space and end with '>' plus white space. So "<a/>
  // junk" is refused here, before pugixml, which would ignore the stray text.
  std::size_t last = xml.rfind('>');
  if (first == std::string_view::npos || xml[first] != '<' || last == std::string_view::npos ||
      !blank(xml.substr(last + 1))) {
    return std::nullopt;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result result =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) return std::nullopt;
  pugi::xml_node root;
  for (pugi::xml_node node : doc.children()) {
    if (node.type() == pugi::node_element) {
      // A second element at the top level makes the document invalid.
      if (root) return std::nullopt;  // content after the root element
      root = node;
    } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      return std::nullopt;
    }
  }
  if (!root) return std::nullopt;
  ScannerInfo info{utf8(root.name()), {}};
  for (pugi::xml_node child : root.children()) {
    // Text and comments inside the root are ignored; only element children count.
    if (child.type() != pugi::node_element) continue;
    ScannerAttributes attributes;
    for (pugi::xml_attribute a : child.attributes()) attributes[utf8(a.name())] = utf8(a.value());
    // The assignment is by name, so a later child with the same name replaces all attributes of an
    // earlier one.
    info.status[utf8(child.name())] = std::move(attributes);
  }
  return info;
}

// "&amp;" and "&#38;" pass, while "&x" without ';' or "& b" do not. A lone "#;" fails, because at
// least one letter or digit is needed.
bool starts_reference(std::string_view rest) {
  // rest begins just after '&': "#123;", "#x1F;" or "name;"
  std::size_t i = 0;
  if (i < rest.size() && rest[i] == '#') ++i;
  std::size_t first = i;
  while (i < rest.size() && std::isalnum(static_cast<unsigned char>(rest[i]))) ++i;
  return i > first && i < rest.size() && rest[i] == ';';
}

}  // namespace

std::string repair_attribute_values(std::string_view xml, int& repairs) {
  repairs = 0;
  std::string out;
  out.reserve(xml.size() + 16);
  // A small state machine with three states: outside tags, inside a tag, and inside a quoted
  // value. Only the quoted state escapes characters.
  bool in_tag = false;
  char quote = 0;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    char c = xml[i];
    // In a="x<y & z" the '<' becomes "&lt;" and the '&' becomes "&amp;", and repairs becomes 2.
    // The closing quote is copied and returns to the tag state.
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '<') {
        out += "&lt;";
        ++repairs;
        continue;
      } else if (c == '&' && !starts_reference(xml.substr(i + 1))) {
        out += "&amp;";
        ++repairs;
        continue;
      }
    } else if (in_tag) {
      // Either quote opens a value, and only the same kind closes it, so a single quote inside
      // "..." stays literal.
      if (c == '"' || c == '\'') quote = c;
      // A '>' inside a quoted value never reaches this check, so a value like "a>b" does not end
      // the tag.
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<ScannerInfo> parse_scanner_info(std::string_view text) {
  if (auto part = document_part(text)) {
    if (auto info = parse_xml(*part)) return info;
    int repairs = 0;
    std::string repaired = repair_attribute_values(*part, repairs);
    // The repaired text is parsed only when something was escaped; otherwise it equals the text
    // that already failed.
    if (repairs > 0) {
      if (auto info = parse_xml(repaired)) {
        LOG_DEBUG("Scanner document repaired ({} bare characters escaped): {}", repairs,
                  std::string(*part));
        return info;
      }
    }
  }
  // Reached when there is no declaration, or when both parses failed.
  std::puts("unable to parse");
  std::fflush(stdout);
  return std::nullopt;
}

}  // namespace vemo
