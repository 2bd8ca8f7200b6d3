// The page under the desktop's large text settings: a larger text scale (GDK_DPI_SCALE, which
// CTest sets for extra runs of this file) and a large interface font. No text leaves its box or
// a box that clips it, and no two texts share a pixel; the scrolling news never covers its label.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <cstring>

#include "host/page_fixture.hpp"

namespace murvek::test {
namespace {

// Every text of the page with the boxes it must stay inside: its element's, and those of the
// ancestors that clip, on the axes they clip. The news text scrolls by design.
const char* const kTextBoxesScript = R"JS(
  const rect = (r) => ({ l: r.left, t: r.top, r: r.right, b: r.bottom });
  const out = [];
  const walker = document.createTreeWalker(document.querySelector(".launcher"),
                                           NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.data.trim() || el.closest(".news-text") || !el.getClientRects().length) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const clips = [];
    for (let a = el.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      const x = style.overflowX === "hidden", y = style.overflowY === "hidden";
      if (x || y) clips.push({ what: a.className, box: rect(a.getBoundingClientRect()), x, y });
      // What a scrolling box holds can be scrolled into view: the boxes around it cut nothing.
      if (["auto", "scroll"].includes(style.overflowX) ||
          ["auto", "scroll"].includes(style.overflowY)) break;
    }
    out.push({ text: node.data.slice(0, 40), owner: el.id || el.className,
               lines: [...range.getClientRects()].map(rect), box: rect(el.getBoundingClientRect()),
               clips });
  }
  return out;
)JS";

bool inside(const json& inner, const json& outer, bool x = true, bool y = true) {
  constexpr double slack = 0.5;  // sub-pixel rounding of line boxes
  const auto within = [&](const char* low, const char* high) {
    return inner[low].get<double>() >= outer[low].get<double>() - slack &&
           inner[high].get<double>() <= outer[high].get<double>() + slack;
  };
  return (!x || within("l", "r")) && (!y || within("t", "b"));
}

bool overlap(const json& a, const json& b) {
  return a["l"].get<double>() < b["r"].get<double>() &&
         b["l"].get<double>() < a["r"].get<double>() &&
         a["t"].get<double>() < b["b"].get<double>() && b["t"].get<double>() < a["b"].get<double>();
}

struct Look {
  const char* name;
  const char* font;  // the interface font, or nullptr for the desktop's default
  int width, height;
};

const Look kLooks[] = {
    {"default", nullptr, 1100, 700},
    {"minimum", nullptr, 800, 500},
    {"font_24pt", "Sans 24", 1100, 700},
    {"font_24pt_minimum", "Sans 24", 800, 500},
};

class LargeTextTest : public PageTest {
 protected:
  void TearDown() override {
    PageTest::TearDown();
    if (!default_font_.empty())
      g_object_set(gtk_settings_get_default(), "gtk-font-name", default_font_.c_str(), nullptr);
  }

  PageHarness& open_with(const Look& look) {
    if (default_font_.empty()) {
      gchar* font = nullptr;
      g_object_get(gtk_settings_get_default(), "gtk-font-name", &font, nullptr);
      default_font_ = font ? font : "";
      g_free(font);
    }
    g_object_set(gtk_settings_get_default(), "gtk-font-name",
                 look.font ? look.font : default_font_.c_str(), nullptr);
    width = look.width;
    height = look.height;
    return open();
  }

  static std::string suffix() {
    const char* scale = std::getenv("GDK_DPI_SCALE");
    return scale ? std::string("_dpi_") + scale : "";
  }

  std::string default_font_;
};

TEST_F(LargeTextTest, NoTextIsClippedOrOverlapsAnother) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    PageHarness& page = open_with(look);
    expect_bar(page, kOffersInstall);
    // The downloading state shows the most at once: progress, the MB line and a grey button.
    page.emit("download-progress",
              {{"downloaded", 52428800}, {"total", 104857600}, {"speed_mbps", 12.34}});
    expect_bar(page, kDownloading, false);
    page.pump(400ms);  // the width transition of the progress fill
    const json texts = page.eval(kTextBoxesScript);
    ASSERT_GT(texts.size(), 15u) << texts.dump();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const json& t = texts[i];
      for (const json& line : t["lines"]) {
        EXPECT_TRUE(inside(line, t["box"])) << "out of its box: " << t.dump();
        for (const json& clip : t["clips"])
          EXPECT_TRUE(inside(line, clip["box"], clip["x"], clip["y"]))
              << "cut by " << clip["what"] << ": " << t.dump();
        for (std::size_t j = i + 1; j < texts.size(); ++j)
          for (const json& other : texts[j]["lines"])
            EXPECT_FALSE(overlap(line, other)) << t.dump() << "\n  over " << texts[j].dump();
      }
    }
    snapshot(page, std::string("large_text_") + look.name + suffix());
    TearDown();
  }
}

// The news text's own box, and where it rests, with every animation held.
const char* const kHoldNewsScript = R"JS(
  for (const a of document.getAnimations()) {
    if (a instanceof CSSTransition) { a.finish(); continue; }
    a.pause();
  }
  const news = document.querySelector(".news-text");
  const scroll = news.getAnimations()[0];
  scroll.currentTime = 0;
  const label = document.querySelector(".news-label").getBoundingClientRect();
  const at0 = news.getBoundingClientRect();
  const rest = at0.left - 600;  // it starts 600 px right of where it rests
  // Over 25 s from +600 px to minus its own width: the moment its start is 20 px left of the
  // label's, so that its text lies over the label.
  const shift = label.left - 20 - rest;
  window.__newsOverLabel = (600 - shift) / (600 + at0.width) * 25000;
  return { l: label.left, t: label.top, r: label.right, b: label.bottom,
           scale: window.devicePixelRatio };
)JS";

// The pixels of a rectangle of a screenshot (CSS pixels scaled to the picture's).
std::vector<guchar> pixels_of(const std::string& png, const json& box) {
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  EXPECT_NE(picture, nullptr) << png;
  if (!picture) return {};
  const double scale = box["scale"].get<double>();
  const int x0 = static_cast<int>(box["l"].get<double>() * scale);
  const int y0 = static_cast<int>(box["t"].get<double>() * scale);
  const int x1 = std::min(gdk_pixbuf_get_width(picture),
                          static_cast<int>(box["r"].get<double>() * scale + 0.999));
  const int y1 = std::min(gdk_pixbuf_get_height(picture),
                          static_cast<int>(box["b"].get<double>() * scale + 0.999));
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* data = gdk_pixbuf_get_pixels(picture);
  std::vector<guchar> out;
  for (int y = y0; y < y1; ++y)
    out.insert(out.end(), data + y * stride + x0 * channels, data + y * stride + x1 * channels);
  g_object_unref(picture);
  return out;
}

TEST_F(LargeTextTest, ScrollingNewsNeverCoversItsLabel) {
  for (const Look& look : {kLooks[0], kLooks[2]}) {
    SCOPED_TRACE(look.name);
    PageHarness& page = open_with(look);
    expect_bar(page, kOffersInstall);
    page.pump(400ms);
    // The news starts scrolling once its screen has been styled, which a loaded machine delays.
    ASSERT_TRUE(page.wait_for(
        "document.querySelector('.news-text').getAnimations().length > 0", 10000ms));
    const json label = page.eval(kHoldNewsScript);
    const std::string clear = screenshot_path("news_clear_" + std::string(look.name) + suffix());
    page.pump(100ms);
    page.screenshot(clear);
    page.eval(
        "document.querySelector('.news-text').getAnimations()[0].currentTime ="
        " window.__newsOverLabel; return null;");
    page.pump(100ms);
    const std::string passing =
        screenshot_path("news_passing_" + std::string(look.name) + suffix());
    page.screenshot(passing);
    const std::vector<guchar> before = pixels_of(clear, label);
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(before == pixels_of(passing, label))
        << "the news text shows over its label (" << passing << ")";
    TearDown();
  }
}

}  // namespace
}  // namespace murvek::test
