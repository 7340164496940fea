// Seeds: an ordinary parameter file, and the files that once ran out of
// memory, time or stack: nested aliases of maps (10^8 parameters from a few
// hundred bytes), a self-referencing alias, deep nesting, and a node key of
// many "**" tokens, a NUL byte; plus the scalars the two readers used to
// type apart.
#include <string>

#include "fuzz_support.hpp"

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  out.push_back(
    fuzz_bytes("/**:\n  ros__parameters:\n    use_sim_time: false\n    gains: [1.0, 2]\n"
               "/ns/n:\n  ros__parameters:\n    label: 'text'\n    nested:\n      depth: 4\n"
               "ns:\n  n:\n    ros__parameters:\n    names: [a, b]\n    empty: []\n"));
  out.push_back(fuzz_bytes(
    "/n:\n  ros__parameters:\n    a: 0x1F\n    b: 017\n    c: 008\n    d: 1e3\n    e: .inf\n"
    "    f: !!str 5\n    g: y\n/n:\n  ros__parameters:\n    a: 2\n"));
  std::string bomb = "/n:\n  ros__parameters:\n    l0: &l0 {a: 1, b: 2, c: 3, d: 4, e: 5}\n";
  for (int level = 1; level <= 8; ++level) {
    const std::string p = "*l" + std::to_string(level - 1);
    bomb += "    l" + std::to_string(level) + ": &l" + std::to_string(level) + " {a: " + p +
            ", b: " + p + ", c: " + p + ", d: " + p + ", e: " + p + ", f: " + p + ", g: " + p +
            ", h: " + p + ", i: " + p + ", j: " + p + "}\n";
  }
  out.push_back(fuzz_bytes(bomb));
  out.push_back(fuzz_bytes("/n:\n  ros__parameters:\n    a: &a {b: *a}\n"));
  out.push_back(fuzz_bytes("/n:\n  ros__parameters:\n" + std::string(100, '[') + "\n"));
  std::string stars = "? ";
  for (int i = 0; i < 2000; ++i) { stars += "/**"; }
  out.push_back(fuzz_bytes(stars + "/no_such_node\n:\n  ros__parameters:\n    a: 1\n"));
  // A NUL byte made the YAML parser's event stream endless.
  out.push_back(fuzz_bytes(std::string(",\0ames:\"[a, b]\n    empty: []\n", 29)));
}
