// Small model files that once exhausted the MJCF reader's stack, time or
// memory, or gave it non-finite masses: each is the smallest shape of one
// fault. The reader tests assert the refusal, and the fuzz targets start
// from them.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace mjcf_fixtures
{

// `levels` elements <kind> nested in one another inside `around`, e.g. nested
// default classes or bodies.
inline std::string nested(const std::string & kind, int levels, bool named = true)
{
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += "<" + kind +
            (named ? " " + std::string(kind == "default" ? "class" : "name") + "=\"n" +
                       std::to_string(i) + "\""
                   : std::string()) +
            ">";
    close += "</" + kind + ">";
  }
  return open + close;
}

// A model whose worldbody holds `levels` nested bodies without joints.
inline std::string nestedBodies(int levels)
{
  return "<mujoco model=\"t\"><worldbody>" + nested("body", levels) + "</worldbody></mujoco>";
}

// A model with `levels` nested default classes.
inline std::string nestedDefaults(int levels)
{
  return "<mujoco model=\"t\"><default>" + nested("default", levels) +
         "</default><worldbody><body name=\"b\"/></worldbody></mujoco>";
}

// A model with `levels` nested elements of a kind the reader skips.
inline std::string nestedSkipped(int levels)
{
  return "<mujoco model=\"t\"><custom>" + nested("numeric", levels, false) +
         "</custom><worldbody><body name=\"b\"/></worldbody></mujoco>";
}

// One body with the given geom or inertial element.
inline std::string bodyWith(const std::string & element)
{
  return "<mujoco model=\"t\"><worldbody><body name=\"b\">" + element +
         "</body></worldbody></mujoco>";
}

inline void writeText(const std::string & path, const std::string & text)
{
  std::ofstream(path) << text;
}

// main.xml and files inc0..inc<levels-1>.xml in `dir`: main includes inc0,
// and each inc<k> includes inc<k+1> `fanout` times, so the expanded model
// holds fanout^levels copies of the last file's content.
inline std::string includeFanOut(const std::string & dir, int fanout, int levels)
{
  for (int k = 0; k < levels; ++k) {
    std::string text = "<mujoco>";
    if (k + 1 < levels) {
      for (int i = 0; i < fanout; ++i)
        text += "<include file=\"inc" + std::to_string(k + 1) + ".xml\"/>";
    } else {
      text += "<custom><numeric name=\"x\" data=\"1 2 3\"/></custom>";
    }
    writeText(dir + "/inc" + std::to_string(k) + ".xml", text + "</mujoco>");
  }
  const std::string main = dir + "/main.xml";
  writeText(
    main,
    "<mujoco model=\"t\"><include file=\"inc0.xml\"/><worldbody><body "
    "name=\"b\"/></worldbody></mujoco>");
  return main;
}

// A main file in `dir` that includes `target` (e.g. /dev/zero or a FIFO).
inline std::string including(const std::string & dir, const std::string & target)
{
  const std::string main = dir + "/includes_special.xml";
  writeText(
    main, "<mujoco model=\"t\"><include file=\"" + target +
            "\"/><worldbody><body name=\"b\"/></worldbody></mujoco>");
  return main;
}

}  // namespace mjcf_fixtures
