/*
 * Expands $(...) in a text by recursion. substitute() copies plain text and finds the parenthesis
 * that closes each substitution; evaluate() splits the body into words, runs substitute() on each
 * word so inner substitutions resolve first, then picks the value by the first word. An inserted
 * value is not scanned again, so a "$(" inside it stays literal. Faults leave as LaunchError.
 */
#include "launch/substitution.hpp"

#include <cstdlib>
#include <vector>

#include "ament_index_cpp/get_package_share_directory.hpp"

namespace ros2launch
{

namespace
{

// Words of a substitution's body; quotes group, and nested $(...) stay whole.
std::vector<std::string> split_words(const std::string & body)
{
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (depth == 0 && (c == '\'' || c == '"')) {
      quote = c;
      // Set here and not only on characters, so a quoted empty string counts as a word: "env X ''"
      // has three words and an empty default.
      in_word = true;
      continue;
    }
    if (c == '$' && i + 1 < body.size() && body[i + 1] == '(') { ++depth; }
    if (c == ')' && depth > 0) { --depth; }
    // Blanks inside a nested $(...) do not split: "find-pkg-share $(var p)" gives two words, the
    // second still unexpanded.
    if (depth == 0 && (c == ' ' || c == '\t')) {
      if (in_word) {
        words.push_back(word);
        word.clear();
        in_word = false;
      }
      continue;
    }
    word += c;
    in_word = true;
  }
  if (quote) { throw LaunchError("unterminated quote in substitution '$(" + body + ")'"); }
  if (in_word) { words.push_back(word); }
  return words;
}

std::string evaluate(const std::string & body, const SubstitutionContext & ctx)
{
  std::vector<std::string> words = split_words(body);
  if (words.empty()) { throw LaunchError("empty substitution '$()'"); }
  // Expanding after the split keeps a value with spaces as one argument. Quoted words are expanded
  // too, since their quotes are already gone.
  for (auto & w : words) { w = substitute(w, ctx); }
  const std::string & kind = words[0];
  const auto argc = words.size() - 1;
  if (kind == "var") {
    if (argc != 1) { throw LaunchError("'$(var)' takes one name: '$(" + body + ")'"); }
    const auto it = ctx.configurations->find(words[1]);
    if (it == ctx.configurations->end()) {
      throw LaunchError("launch configuration '" + words[1] + "' does not exist");
    }
    return it->second;
  }
  if (kind == "env") {
    if (argc < 1 || argc > 2) {
      throw LaunchError("'$(env)' takes a name and a default: '$(" + body + ")'");
    }
    // The scope's own settings win over the process environment, and the default comes last. A
    // variable set to an empty value counts as set.
    if (ctx.environment) {
      const auto it = ctx.environment->find(words[1]);
      if (it != ctx.environment->end()) { return it->second; }
    }
    const char * value = std::getenv(words[1].c_str());
    if (value) { return value; }
    if (argc == 2) { return words[2]; }
    throw LaunchError("environment variable '" + words[1] + "' does not exist");
  }
  if (kind == "find-pkg-share") {
    if (argc != 1) {
      throw LaunchError("'$(find-pkg-share)' takes one package: '$(" + body + ")'");
    }
    try {
      return ament_index_cpp::get_package_share_directory(words[1]);
    } catch (const std::exception &) {
      throw LaunchError("package '" + words[1] + "' not found");
    }
  }
  if (kind == "dirname") {
    if (argc != 0) { throw LaunchError("'$(dirname)' takes no argument"); }
    return ctx.current_dir;
  }
  throw LaunchError("unknown substitution '" + kind + "' in '$(" + body + ")'");
}

}  // namespace

std::string substitute(const std::string & text, const SubstitutionContext & context)
{
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "$(") != 0) {
      out += text[i++];
      continue;
    }
    int depth = 1;
    size_t j = i + 2;
    char quote = 0;
    for (; j < text.size() && depth > 0; ++j) {
      const char c = text[j];
      if (quote) {
        if (c == quote) { quote = 0; }
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(' && text[j - 1] == '$') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    if (depth != 0) { throw LaunchError("unbalanced '$(' in '" + text + "'"); }
    // j is one past the closing parenthesis, so the body is j - i - 3 long: for "$(var a)", i = 0
    // and j = 8 give the 5 characters "var a".
    out += evaluate(text.substr(i + 2, j - i - 3), context);
    i = j;
    if (out.size() > kMaxSubstitutionBytes) {
      throw LaunchError(
        "substitution result longer than " + std::to_string(kMaxSubstitutionBytes) + " bytes");
    }
  }
  return out;
}

}  // namespace ros2launch
