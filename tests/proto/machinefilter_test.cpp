#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/machinefilter.hpp"

using namespace tindrell;

namespace {

struct Machine {
  std::string name;
  std::string os;
  std::vector<std::string> tags;
};

TEST(MachineFilter, Parse) {
  const auto f = proto::ParseMachineFilter("  Web  NAME:DB tag:Prod os:Linux tag: os: name:x:y foo:bar ");
  EXPECT_EQ(f.Terms, (std::vector<std::string>{"web", "foo:bar"}));
  EXPECT_EQ(f.Names, (std::vector<std::string>{"db", "x:y"}));
  EXPECT_EQ(f.Tags, std::vector<std::string>{"prod"});
  EXPECT_EQ(f.OS, std::vector<std::string>{"linux"});
  EXPECT_TRUE(proto::ParseMachineFilter("tag:").Empty());
  EXPECT_TRUE(proto::ParseMachineFilter(" \t ").Empty());
  EXPECT_EQ(proto::ParseMachineFilter("ÉTÉ").Terms, std::vector<std::string>{"été"});
}

TEST(MachineFilter, Matches) {
  const Machine mac{"Build-Mac", "darwin", {"production", "ci"}};
  const Machine win{"DESK", " Windows ", {}};
  const Machine lin{"db1", "linux", {"Prod"}};
  const Machine bare{"kiosk", "", {"lobby"}};
  struct Case {
    const char* query;
    const Machine* m;
    bool want;
  } cases[] = {
      {"", &bare, true},
      {"tag:", &mac, true},
      {"TAG:Prod", &mac, true},  // substring of production
      {"tag:prod", &lin, true},  // stored tag compared lower-cased
      {"tag:prod", &win, false},
      {"os:mac", &mac, true},
      {"os:apple", &mac, true},
      {"os:osx", &mac, true},
      {"os:dar", &mac, true},
      {"os:pc", &win, true},
      {"os:win", &win, true},
      {"os:unix", &lin, true},
      {"os:mac", &lin, false},
      {"os:pc", &mac, false},
      {"os:k", &bare, false},   // no os never matches an os: term
      {"kiosk", &bare, true},   // free term falls back to name
      {"lob", &bare, true},     // ... or tags
      {"apple", &mac, true},    // free term through an alias
      {"apple", &win, false},
      {"build mac", &mac, true},
      {"build pc", &mac, false},  // every free term must match
      {"name:mac", &mac, true},
      {"name:darwin", &mac, false},  // name: looks at the name only
      {"name:ci", &mac, false},
      {"ci name:build os:mac tag:prod", &mac, true},
      {"ci name:build os:lin", &mac, false},
      {"os:win", &mac, true},  // plain substring: darwin contains win
      {"ows", &win, true},  // os key is trimmed and lower-cased
  };
  for (const auto& c : cases) {
    const auto f = proto::ParseMachineFilter(c.query);
    EXPECT_EQ(f.Matches(c.m->name, c.m->os, c.m->tags), c.want) << c.query << " vs " << c.m->name;
    EXPECT_EQ(f.Matches(proto::MachineFields{c.m->name, c.m->os, c.m->tags}), c.want) << c.query;
  }
}

}  // namespace
