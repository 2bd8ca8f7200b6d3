// The cards under the desktop's larger text settings (GDK_DPI_SCALE, which CTest sets for extra
// runs of this file): a card's badge and its title never share a pixel.

#include <cstdlib>

#include "host/page_fixture.hpp"

namespace murvek::test {
namespace {

// Per card: the badge's box and the boxes of the title's text lines (the title's block spans the
// whole card, under the badge's corner too).
const char* const kCardBoxesScript = R"JS(
  const rect = (r) => ({ l: r.left, t: r.top, r: r.right, b: r.bottom });
  return [...document.querySelectorAll(".game-card")].map(card => {
    const title = card.querySelector(".card-title");
    const range = document.createRange();
    range.selectNodeContents(title);
    return { id: card.id, badge: rect(card.querySelector(".card-badge").getBoundingClientRect()),
             title: rect(range.getBoundingClientRect()),
             lines: [...range.getClientRects()].map(rect),
             card: rect(card.getBoundingClientRect()),
             font: getComputedStyle(title).fontSize };
  });
)JS";

bool overlap(const json& a, const json& b) {
  return a["l"].get<double>() < b["r"].get<double>() &&
         b["l"].get<double>() < a["r"].get<double>() &&
         a["t"].get<double>() < b["b"].get<double>() && b["t"].get<double>() < a["b"].get<double>();
}

struct WindowSize {
  const char* name;
  int width, height;
};

TEST_F(PageTest, CardBadgesAndTitlesNeverOverlap) {
  const char* scale = std::getenv("GDK_DPI_SCALE");
  const std::string suffix = scale ? std::string("_dpi_") + scale : "";
  for (const WindowSize& size :
       {WindowSize{"default", 1100, 700}, WindowSize{"minimum", 800, 500}}) {
    SCOPED_TRACE(size.name);
    width = size.width;
    height = size.height;
    PageHarness& page = open();
    expect_bar(page, kOffersInstall);
    const json cards = page.eval(kCardBoxesScript);
    ASSERT_EQ(cards.size(), 3u);
    for (const json& c : cards) {
      for (const json& line : c["lines"]) EXPECT_FALSE(overlap(c["badge"], line)) << c.dump();
      // Both stay inside their card.
      for (const char* part : {"badge", "title"}) {
        EXPECT_GE(c[part]["l"].get<double>(), c["card"]["l"].get<double>()) << part << c.dump();
        EXPECT_LE(c[part]["r"].get<double>(), c["card"]["r"].get<double>()) << part << c.dump();
      }
    }
    if (scale) snapshot(page, std::string("cards_") + size.name + suffix);
    TearDown();
  }
}

}  // namespace
}  // namespace murvek::test
