// The screen as built and styled: element tree, document head, box geometry at the window's
// minimum and default sizes, and the computed looks of cards, status light and action button.

#include <gdk/gdk.h>

#include "host/page_fixture.hpp"

namespace murvek::test {
namespace {

// Every element under #app in document order (particles aside): depth, tag, id, classes and, for
// leaves, the text.
const char* const kTreeScript = R"JS(
  const rows = [];
  const walk = (el, depth) => {
    for (const child of el.children) {
      rows.push([depth, child.tagName.toLowerCase(), child.id, child.className,
                 child.children.length ? "" : child.textContent]);
      if (child.id !== "particles") walk(child, depth + 1);
    }
  };
  walk(document.getElementById("app"), 0);
  return rows;
)JS";

// Puts the fields in the order kTreeScript pushes them, so a row compares equal as a whole. The
// text defaults to "" because the script reports "" for every element that has child elements, and
// an empty leaf gives the same.
json tree_row(int depth, const char* tag, const char* id, const char* classes,
              const char* text = "") {
  return json::array({depth, tag, id, classes, text});
}

// Both checks are held and never released here, so the page stays on its first screen. Once an
// answer arrived, texts such as "LADEN..." and "Wird geprüft..." would give way to those of the
// state the page settles in.
TEST_F(PageTest, BuildsTheScreenTree) {
  fake.hold("check_game_installed");
  fake.hold("check_launcher_update");
  async_commands = {"check_game_installed"};
  PageHarness& page = open();
  ASSERT_TRUE(pump_until(page, [&] { return fake.calls("check_game_installed") == 1; }));

  // Depth 0 is a direct child of #app, and a row's parent is the nearest earlier row with a
  // smaller depth. The particles row stands alone: the script does not walk into that element,
  // whose children are checked in a test of their own.
  const json expected = {
      tree_row(0, "div", "", "launcher"),
      tree_row(1, "div", "", "hero"),
      tree_row(2, "div", "", "hero-bg"),
      tree_row(2, "div", "particles", "hero-particles"),
      tree_row(2, "div", "", "hero-content"),
      tree_row(3, "div", "", "game-logo", "MURVEK"),
      tree_row(3, "div", "", "game-subtitle", "TELGARD"),
      tree_row(3, "div", "", "game-tagline", "Von der Zelle zur Zivilisation"),
      tree_row(1, "div", "", "games-section"),
      tree_row(2, "div", "card-lite", "game-card active"),
      tree_row(3, "span", "", "card-badge badge-active", "AKTIV"),
      tree_row(3, "div", "", "card-title", "Murvek: Lite"),
      tree_row(3, "div", "card-version", "card-version", "v0.0.0 Alpha"),
      tree_row(3, "div", "", "card-desc", "2D Pixel-Art Zellphase. Fressen, fliehen, entwickeln."),
      tree_row(2, "div", "card-normal", "game-card locked"),
      tree_row(3, "span", "", "card-badge badge-coming", "COMING SOON"),
      tree_row(3, "div", "", "card-title", "Murvek: Normal"),
      tree_row(3, "div", "", "card-version", "TBA"),
      tree_row(3, "div", "", "card-desc", "Erweiterte Version mit mehr Phasen und Details."),
      tree_row(2, "div", "card-voll", "game-card locked"),
      tree_row(3, "span", "", "card-badge badge-coming", "COMING SOON"),
      tree_row(3, "div", "", "card-title", "Murvek: Vollversion"),
      tree_row(3, "div", "", "card-version", "TBA"),
      tree_row(3, "div", "", "card-desc",
               "3D Unreal Engine \u2014 das ultimative Evolutions-Erlebnis."),
      tree_row(1, "div", "", "bottom-bar"),
      tree_row(2, "div", "", "bottom-left"),
      tree_row(3, "div", "", "status"),
      tree_row(4, "div", "status-dot", "status-dot"),
      tree_row(4, "span", "status-text", "status-text", "Wird gepr\u00fcft..."),
      tree_row(3, "span", "version-info", "version-info", "Launcher \u2014 Korrin Games"),
      tree_row(2, "div", "", "bottom-right"),
      tree_row(3, "div", "progress-container", "progress-container"),
      tree_row(4, "div", "", "progress-bar"),
      tree_row(5, "div", "progress-fill", "progress-fill"),
      tree_row(4, "span", "progress-text", "progress-text", "0%"),
      tree_row(3, "button", "action-btn", "play-btn", "LADEN..."),
      tree_row(1, "div", "", "news-bar"),
      tree_row(2, "span", "", "news-label", "NEWS"),
      tree_row(2, "span", "", "news-text",
               "Murvek: Telgard Alpha v0.1 \u2014 Zellphase mit verhaltensgetriebener Evolution, "
               "80+ Traits, 4 Diaettypen. Viel Spass beim Testen! \u2014 Korrin Games"),
  };
  const json rows = page.eval(kTreeScript);
  // Stops the test on a different count, because the loop below indexes `expected` by the row
  // numbers of `rows` and a const json array must not be read past its end.
  ASSERT_EQ(rows.size(), expected.size()) << rows.dump(1);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i;

  // Each region is announced by its comment.
  EXPECT_EQ(page.eval(R"JS(
      return [...document.querySelector(".launcher").childNodes]
        .filter(n => n.nodeType === Node.COMMENT_NODE)
        .map(n => [n.data.trim(), n.nextElementSibling.className]);)JS"),
            json::parse(R"([["Hero Banner", "hero"], ["Game Cards", "games-section"],
                            ["Bottom Bar", "bottom-bar"], ["News Bar", "news-bar"]])"));
}

TEST_F(PageTest, DocumentHeadLoadsOnlyTheScriptAndStyleSheet) {
  PageHarness& page = open();
  // getAttribute reads the path as written in the document, whereas the src and href properties
  // would answer a resolved absolute URL. The patterns leave the part after "index-" open, so a
  // name such as index-Ab3_x-9.js passes and a rebuilt page needs no change here.
  const json head = page.eval(R"JS(
    const script = document.querySelector("script");
    const link = document.querySelector("link");
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector("meta[name=viewport]").content,
      title: document.title,
      script: [script.type, script.hasAttribute("crossorigin"), /^\/assets\/index-[\w-]+\.js$/.test(script.getAttribute("src"))],
      style: [link.rel, link.hasAttribute("crossorigin"), /^\/assets\/index-[\w-]+\.css$/.test(link.getAttribute("href"))],
      scripts: document.scripts.length,
      links: document.querySelectorAll("link").length,
    };)JS");
  // The two counts matter for the rest: querySelector answers only the first match, so the script
  // and style checks cover everything the document loads this way only while there is exactly one
  // of each.
  EXPECT_EQ(head, json::parse(R"({"lang": "de", "charset": "UTF-8",
      "viewport": "width=device-width, initial-scale=1.0", "title": "Murvek Launcher",
      "script": ["module", true, true], "style": ["stylesheet", true, true],
      "scripts": 1, "links": 1})"));
}

TEST_F(PageTest, ParticlesAreSmallCirclesWithRandomTiming) {
  PageHarness& page = open();
  // Size, position and timing come from the inline style, where each particle carries its own
  // values; the animation name and radius come from the computed style. parseFloat cuts the unit
  // off, so "3.5px" arrives as 3.5 and the unit itself is not checked.
  const json particles = page.eval(R"JS(
    return [...document.getElementById("particles").children].map(p => ({
      cls: p.className, w: parseFloat(p.style.width), h: parseFloat(p.style.height),
      left: parseFloat(p.style.left), bottom: parseFloat(p.style.bottom),
      delay: parseFloat(p.style.animationDelay), duration: parseFloat(p.style.animationDuration),
      animation: getComputedStyle(p).animationName, radius: getComputedStyle(p).borderRadius,
    }));)JS");
  ASSERT_EQ(particles.size(), 20u);
  std::set<double> sizes;
  // Each range includes its lower bound and excludes its upper one: a width of 2 passes, a width
  // of 6 fails. Equal width and height together with the 50% radius make the shape a circle.
  for (const json& p : particles) {
    EXPECT_EQ(p["cls"], "particle");
    EXPECT_EQ(p["w"], p["h"]);
    EXPECT_GE(p["w"].get<double>(), 2);
    EXPECT_LT(p["w"].get<double>(), 6);
    EXPECT_GE(p["left"].get<double>(), 0);
    EXPECT_LT(p["left"].get<double>(), 100);
    EXPECT_GE(p["bottom"].get<double>(), 0);
    EXPECT_LT(p["bottom"].get<double>(), 20);
    EXPECT_GE(p["delay"].get<double>(), 0);
    EXPECT_LT(p["delay"].get<double>(), 8);
    EXPECT_GE(p["duration"].get<double>(), 6);
    EXPECT_LT(p["duration"].get<double>(), 12);
    EXPECT_EQ(p["animation"], "float-up");
    EXPECT_EQ(p["radius"], "50%");
    sizes.insert(p["w"].get<double>());
  }
  // Repeated sizes are fine, and two different ones among the twenty are enough. A single shared
  // size would satisfy every range check above, so only this line notices that the sizes do not
  // vary.
  EXPECT_GT(sizes.size(), 1u) << "every particle drew the same size";
}

// Heights and positions of the regions, measured in the page.
const char* const kGeometryScript = R"JS(
  const box = (sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  };
  return {
    viewport: [innerWidth, innerHeight],
    launcher: box(".launcher"), hero: box(".hero"), games: box(".games-section"),
    bottom: box(".bottom-bar"), news: box(".news-bar"),
    cards: [...document.querySelectorAll(".game-card")].map(c => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    }),
    badge: box("#card-lite .card-badge"), dot: box("#status-dot"),
    scroll: [document.scrollingElement.scrollHeight, document.scrollingElement.scrollWidth],
  };
)JS";

// Checks the layout against values worked out from the window size alone, so the same rules serve
// any size. The regions stack without gaps: hero, game cards, bottom bar, news bar. An ASSERT in
// here ends only this helper; the calling test carries on.
void expect_geometry(PageHarness& page, double width, double height) {
  const json g = page.eval(kGeometryScript);
  SCOPED_TRACE(g.dump());
  // Comes first because all later numbers assume this viewport. If a resize has not reached the
  // page, the failure shows up here instead of as a row of wrong boxes.
  ASSERT_EQ(g["viewport"], json({width, height}));
  EXPECT_EQ(g["launcher"], json({{"x", 0}, {"y", 0}, {"w", width}, {"h", height}}));
  // The script lists the scroll height before the width, the reverse of the viewport pair. Both
  // equal to the window size means that no content overflows it, as these values grow beyond the
  // viewport when something sticks out.
  EXPECT_EQ(g["scroll"], json({height, width}));

  // The hero takes 40% of the height, the two bars are fixed at 64 and 28 px, and the cards get
  // the rest. For a height of 700 that is 280 for the hero and 700 - 280 - 64 - 28 = 328 for the
  // cards.
  const double hero = 0.4 * height;
  const double games = height - hero - 64 - 28;
  EXPECT_DOUBLE_EQ(g["hero"]["y"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(g["hero"]["h"].get<double>(), hero);
  EXPECT_DOUBLE_EQ(g["games"]["y"].get<double>(), hero);
  EXPECT_DOUBLE_EQ(g["games"]["h"].get<double>(), games);
  EXPECT_DOUBLE_EQ(g["bottom"]["y"].get<double>(), hero + games);
  EXPECT_DOUBLE_EQ(g["bottom"]["h"].get<double>(), 64);
  EXPECT_DOUBLE_EQ(g["news"]["y"].get<double>(), hero + games + 64);
  EXPECT_DOUBLE_EQ(g["news"]["h"].get<double>(), 28);

  // Side by side at equal width inside the section's padding, 12 px apart.
  const double card_width = (width - 2 * 24 - 2 * 12) / 3;
  // At a width of 800 each card is (800 - 48 - 24) / 3 = 242.67 px wide. The cards start at 24,
  // 278.67 and 533.33, and the last one ends at 776, which leaves the 24 px padding on the right.
  ASSERT_EQ(g["cards"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const json& c = g["cards"][i];
    // Layout works in 1/64 px steps.
    EXPECT_NEAR(c["x"].get<double>(), 24 + i * (card_width + 12), 0.05) << "card " << i;
    // A third of the free width is often no multiple of 1/64 px, so x and width get a tolerance.
    // 0.05 is just above three such steps (0.047), enough for rounding that adds up over three
    // cards.
    EXPECT_NEAR(c["w"].get<double>(), card_width, 0.05) << "card " << i;
    // The section's vertical padding is 16 px above and below, hence 32 off the height. With the
    // 208 px section of an 800 by 500 window, the cards are 176 px high.
    EXPECT_DOUBLE_EQ(c["y"].get<double>(), hero + 16) << "card " << i;
    EXPECT_DOUBLE_EQ(c["h"].get<double>(), games - 32) << "card " << i;
  }
  const json& first = g["cards"][0];
  const json& badge = g["badge"];
  // Anchored inside the card's 1 px border.
  EXPECT_NEAR(badge["y"].get<double>() - first["y"].get<double>(), 1 + 10, 0.05);
  // Measures from the card's right edge to the badge's right edge, so the result does not depend
  // on how wide the badge's text turns out in the font at hand.
  EXPECT_NEAR(first["x"].get<double>() + first["w"].get<double>() -
                  (badge["x"].get<double>() + badge["w"].get<double>()),
              1 + 10, 0.05);
  EXPECT_EQ(g["dot"]["w"], 8);
  EXPECT_EQ(g["dot"]["h"], 8);
}

// The size has to be set before open(), so that the page is laid out at it from the start; the
// next test covers a change of size in a loaded page.
TEST_F(PageTest, RegionsAtTheMinimumSize) {
  width = 800;
  height = 500;
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  expect_geometry(page, 800, 500);
  const json g = page.eval(kGeometryScript);
  // Written out as plain numbers so that a mistake in the helper's formula cannot confirm itself:
  // 0.4 * 500 = 200, and 500 - 200 - 64 - 28 = 208.
  EXPECT_EQ(g["hero"]["h"], 200);
  EXPECT_EQ(g["games"]["h"], 208);
  snapshot(page, "minimum_size");
}

TEST_F(PageTest, RegionsFollowAResize) {
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  expect_geometry(page, 1100, 700);
  // Resizes the window under the loaded document, so the regions must follow without a reload. At
  // 900 by 600 the hero becomes 240 px, the cards' section 268 px, and each card exactly 276 px
  // wide.
  page.resize(900, 600);
  expect_geometry(page, 900, 600);
}

// Computed values of a few properties of `selector`'s element, with its classes set to `classes`
// and transitions held off so that the values are final.
json looks(PageHarness& page, const std::string& selector, const std::string& classes,
           const std::vector<std::string>& properties) {
  // Swap, reading and restoring happen in one synchronous script, so no other page code runs while
  // the classes are borrowed. The values are copied into `out` before the old classes return
  // because the computed style object is live and would follow them. `classes` replaces the whole
  // attribute, so callers pass the base class too. A selector without a match throws in the page
  // and reaches the test as std::runtime_error.
  return page.eval("const el = document.querySelector(" + js_text(selector) +
                   "); const before = el.className; el.style.transition = 'none';"
                   "el.className = " +
                   js_text(classes) + "; const s = getComputedStyle(el); const out = {};" +
                   "for (const p of " + json(properties).dump() +
                   ") out[p] = s.getPropertyValue(p);"
                   "el.className = before; el.style.transition = ''; return out;");
}

// Goes through the variants by class name on one and the same button, without bringing the page
// into the matching states. The expected strings are in the form the web view computes: colours as
// rgb(), and the shadow's colour before its offsets.
TEST_F(PageTest, ButtonVariantsAtRest) {
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  const std::vector<std::string> props = {"background-image", "box-shadow", "color", "cursor",
                                          "transform"};
  // `classes` is the complete class attribute; `expected` needs exactly the keys listed in
  // `props`, since a missing or extra key makes the objects unequal.
  struct Variant {
    std::string classes;
    json expected;
  };
  const std::vector<Variant> variants = {
      {"play-btn",
       {{"background-image", "linear-gradient(135deg, rgb(48, 128, 224), rgb(32, 96, 181))"},
        {"box-shadow", "rgba(40, 100, 200, 0.4) 0px 4px 18px 0px"},
        {"color", "rgb(255, 255, 255)"},
        {"cursor", "pointer"},
        {"transform", "none"}}},
      {"play-btn install",
       {{"background-image", "linear-gradient(135deg, rgb(48, 160, 96), rgb(32, 128, 80))"},
        {"box-shadow", "rgba(40, 160, 80, 0.4) 0px 4px 18px 0px"},
        {"color", "rgb(255, 255, 255)"},
        {"cursor", "pointer"},
        {"transform", "none"}}},
      {"play-btn update",
       {{"background-image", "linear-gradient(135deg, rgb(224, 128, 48), rgb(192, 96, 32))"},
        {"box-shadow", "rgba(200, 120, 40, 0.4) 0px 4px 18px 0px"},
        {"color", "rgb(255, 255, 255)"},
        {"cursor", "pointer"},
        {"transform", "none"}}},
      {"play-btn disabled",
       {{"background-image", "linear-gradient(135deg, rgb(58, 58, 58), rgb(42, 42, 42))"},
        {"box-shadow", "none"},
        {"color", "rgb(153, 153, 153)"},
        {"cursor", "default"},
        {"transform", "none"}}},
  };
  for (const Variant& v : variants)
    EXPECT_EQ(looks(page, "#action-btn", v.classes, props), v.expected) << v.classes;

  // Read straight from the element because looks() switches transitions off while it reads. The
  // 0.3 s found here is also what the waiting time in a_while_later has to exceed.
  EXPECT_EQ(page.eval("const s = getComputedStyle(document.getElementById('action-btn'));"
                      "return [s.transitionProperty, s.transitionDuration, "
                      "s.transitionTimingFunction];"),
            json({"all", "0.3s", "ease"}));
  // These come from the base class alone, so they are checked once instead of per variant. The
  // computed weight is a number, 700 for bold.
  EXPECT_EQ(looks(page, "#action-btn", "play-btn",
                  {"font-size", "font-weight", "letter-spacing", "text-transform", "padding",
                   "border-radius", "border-style"}),
            json({{"font-size", "16px"},
                  {"font-weight", "700"},
                  {"letter-spacing", "3px"},
                  {"text-transform", "uppercase"},
                  {"padding", "12px 56px"},
                  {"border-radius", "6px"},
                  {"border-style", "none"}}));
}

TEST_F(PageTest, StatusLightPerState) {
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  const std::vector<std::string> props = {"background-color", "box-shadow", "animation-name",
                                          "animation-duration"};
  // Shared by two checks: the light without a state class looks the same as a ready one, green and
  // steady. The red light is steady as well, while the downloading and update lights pulse, at 1.5
  // s and 2 s.
  const json green = {{"background-color", "rgb(85, 221, 117)"},
                      {"box-shadow", "rgba(85, 221, 117, 0.5) 0px 0px 8px 0px"},
                      {"animation-name", "none"},
                      {"animation-duration", "0s"}};
  EXPECT_EQ(looks(page, "#status-dot", "status-dot", props), green);
  EXPECT_EQ(looks(page, "#status-dot", "status-dot ready", props), green);
  EXPECT_EQ(looks(page, "#status-dot", "status-dot not-installed", props),
            json({{"background-color", "rgb(221, 85, 85)"},
                  {"box-shadow", "rgba(221, 85, 85, 0.5) 0px 0px 8px 0px"},
                  {"animation-name", "none"},
                  {"animation-duration", "0s"}}));
  EXPECT_EQ(looks(page, "#status-dot", "status-dot downloading", props),
            json({{"background-color", "rgb(221, 170, 85)"},
                  {"box-shadow", "rgba(221, 170, 85, 0.5) 0px 0px 8px 0px"},
                  {"animation-name", "pulse"},
                  {"animation-duration", "1.5s"}}));
  EXPECT_EQ(looks(page, "#status-dot", "status-dot update-available", props),
            json({{"background-color", "rgb(224, 128, 48)"},
                  {"box-shadow", "rgba(224, 128, 48, 0.5) 0px 0px 8px 0px"},
                  {"animation-name", "pulse"},
                  {"animation-duration", "2s"}}));
}

// looks() sets the classes itself, so the first two checks cover the style sheet only. The click
// at the end goes through the page's own handling and is the part that checks which card the page
// highlights.
TEST_F(PageTest, CardLooks) {
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  const std::vector<std::string> props = {"opacity", "cursor", "border-top-color", "box-shadow"};
  EXPECT_EQ(looks(page, "#card-normal", "game-card locked", props),
            json({{"opacity", "0.4"},
                  {"cursor", "default"},
                  {"border-top-color", "rgba(50, 80, 140, 0.4)"},
                  {"box-shadow", "none"}}));
  EXPECT_EQ(looks(page, "#card-lite", "game-card active", props),
            json({{"opacity", "1"},
                  {"cursor", "pointer"},
                  {"border-top-color", "rgba(100, 160, 255, 0.8)"},
                  {"box-shadow", "rgba(50, 100, 200, 0.25) 0px 0px 20px 0px"}}));

  // Clicking the first card keeps it the one highlighted card.
  click(page, "card-lite");
  // Collects the ids of all highlighted cards rather than testing one card, so a second
  // highlighted card fails the comparison too.
  EXPECT_EQ(page.eval("return [...document.querySelectorAll('.game-card.active')].map(c => c.id);"),
            json({"card-lite"}));
}

// Pointer motion and presses over an element of the page, delivered to the view as GTK delivers
// the real ones. The display's own pointer is shared by every test window, so it is neither moved
// nor listened to while this pointer is in use: windows of other tests opening beneath it would
// otherwise move the hover.
class Pointer {
 public:
  // The seat's pointer only lends its identity to the events built below; nothing moves it. The
  // handler is one per process, so while a Pointer exists real pointer events are dropped for
  // every window of this process. Keep to one Pointer at a time, and do not let it outlive the
  // page it refers to.
  explicit Pointer(PageHarness& page) : page_(page) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(page.view()));
    device_ = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // Everything GDK takes from the display passes through this function. The events built by this
    // class do not: deliver() hands them to GTK directly, which is why they survive a filter that
    // drops their own types.
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer) {
          switch (event->type) {
            case GDK_MOTION_NOTIFY:
            case GDK_ENTER_NOTIFY:
            case GDK_LEAVE_NOTIFY:
            case GDK_BUTTON_PRESS:
            case GDK_BUTTON_RELEASE:
              return;
            // All other events still have to reach GTK, or drawing, resizing and focus would stop
            // working for the window under test.
            default:
              gtk_main_do_event(event);
          }
        },
        nullptr, nullptr);
  }
  // GDK offers no way to read the former handler back, so this installs plain forwarding to
  // gtk_main_do_event, which is what GTK sets up itself.
  ~Pointer() {
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  }
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  // Sends the last motion again, at the same place and with the same button state.
  void again() { move(); }

  // Stores the element's centre, so again() and button() act on the same spot until the next call.
  // The rectangle is relative to the page's viewport and is used unchanged as a position in the
  // view's window, which fits as long as the page is not zoomed. The centre is not measured again
  // when a hover look shifts the element by a pixel or two.
  void move_to(const std::string& selector) {
    const json r = page_.eval("const r = document.querySelector(" + js_text(selector) +
                              ").getBoundingClientRect(); return [r.left + r.width / 2, "
                              "r.top + r.height / 2];");
    x_ = r[0].get<double>();
    y_ = r[1].get<double>();
    move();
  }

  // Presses or releases the first button at the place of the last move_to(). A press followed by a
  // release over the same element counts as a click in the page, so the page's own click handling
  // runs as well.
  void button(bool down) {
    GdkEvent* event = gdk_event_new(down ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    // Without it, each event would take one away from the view.
    event->button.window = GDK_WINDOW(g_object_ref(view_window()));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x_;
    event->button.y = y_;
    event->button.button = 1;
    // GDK reports the buttons as they were just before the event: none for the press, the first
    // button for its release.
    event->button.state = down ? 0 : GDK_BUTTON1_MASK;
    root_position(&event->button.x_root, &event->button.y_root);
    pressed_ = down;
    deliver(event);
  }

 private:
  // Builds a fresh event for each motion because deliver() frees what it gets. While pressed_ is
  // set the motion carries the button mask, so repeating a motion in the middle of a press does
  // not look like a pointer with no button down.
  void move() {
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(view_window()));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x_;
    event->motion.y = y_;
    event->motion.state = pressed_ ? GDK_BUTTON1_MASK : 0;
    root_position(&event->motion.x_root, &event->motion.y_root);
    deliver(event);
  }

  // Looked up for each event instead of being kept. A widget has a window only once it is
  // realized, so the page must be open before a Pointer sends anything.
  GdkWindow* view_window() const { return gtk_widget_get_window(GTK_WIDGET(page_.view())); }

  // Adds the window's origin on the screen to the position inside it: an origin of (100, 50) and a
  // point at (30, 20) give (130, 70).
  void root_position(double* x, double* y) const {
    int ox = 0, oy = 0;
    gdk_window_get_origin(view_window(), &ox, &oy);
    *x = ox + x_;
    *y = oy + y_;
  }

  // Takes over the event and frees it. The device has to be set first, as a newly made event has
  // none and pointer events are expected to name theirs. The short run of the main loop lets the
  // view pass the event on before the test sends the next one or reads a style.
  void deliver(GdkEvent* event) {
    gdk_event_set_device(event, device_);
    gtk_main_do_event(event);
    gdk_event_free(event);
    page_.pump(50ms);
  }

  PageHarness& page_;
  GdkDevice* device_;
  double x_ = 0, y_ = 0;
  bool pressed_ = false;
};

// Unlike looks(), this leaves classes and transitions alone, so hover and press show in the
// values, and a read during a transition gives an in-between value. Callers therefore go through
// settled() or a_while_later().
std::string read_looks(const std::string& selector, const std::vector<std::string>& properties) {
  return "const s = getComputedStyle(document.querySelector(" + js_text(selector) +
         ")); const out = {}; for (const p of " + json(properties).dump() +
         ") out[p] = s.getPropertyValue(p); return out;";
}

// Computed values once the transitions towards `expected` have run: polls until they match or
// five seconds have passed, and answers the last values read. `renew` (if any) repeats the
// pointer's last motion now and then: on a loaded machine the web process may take a motion
// before its hit testing is ready and drop it.
json settled(PageHarness& page, const std::string& selector,
             const std::vector<std::string>& properties, const json& expected,
             const std::function<void()>& renew = {}) {
  const std::string read = read_looks(selector, properties);
  json now = page.eval(read);
  int polls = 0;
  // Compares before waiting, so a look that already matches returns at once. That makes this the
  // wrong helper for showing that nothing changes; a_while_later() is for that.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       now != expected && std::chrono::steady_clock::now() < end; now = page.eval(read)) {
    page.pump(20ms);
    // With 20 ms per round, the motion is repeated about every 200 ms at the earliest, on polls
    // 10, 20, 30 and so on. The count only advances when there is something to renew.
    if (renew && ++polls % 10 == 0) renew();
  }
  // Answers the values and not a yes or no, so that the caller's EXPECT_EQ prints what the element
  // really looked like after a timeout.
  return now;
}

// Computed values after longer than a transition takes: any change would show by then.
json a_while_later(PageHarness& page, const std::string& selector,
                   const std::vector<std::string>& properties) {
  // 500 ms leaves a margin over the button's 0.3 s transition. The main loop keeps running
  // meanwhile, so the view goes on handling events.
  page.pump(500ms);
  return page.eval(read_looks(selector, properties));
}

// Overwrites the class attribute directly, so it changes the look without an answer or event that
// would lead the page there. `return null` gives eval a JSON value, since a body without a return
// yields undefined, which JSON cannot express.
void set_button_class(PageHarness& page, const std::string& classes) {
  page.eval("document.getElementById('action-btn').className = " + js_text(classes) +
            "; return null;");
}

json button_look(const std::string& from, const std::string& to, const std::string& shadow,
                 const std::string& transform) {
  // The keys must be those of the `button` property list in the test below. In the transform, the
  // last number is the vertical shift: matrix(1, 0, 0, 1, 0, -1) lifts by 1 px, and a final 1
  // lowers by 1 px.
  return {{"transform", transform},
          {"box-shadow", shadow},
          {"background-image", "linear-gradient(135deg, " + from + ", " + to + ")"}};
}

TEST_F(PageTest, PointerOverCardsAndButton) {
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  Pointer pointer(page);
  const auto again = [&] { pointer.again(); };
  const std::vector<std::string> card = {"transform", "border-top-color", "box-shadow"};
  const std::vector<std::string> button = {"transform", "box-shadow", "background-image"};

  // The active card takes the hover look over its highlight; a locked card does not change.
  const json lifted_card = {{"transform", "matrix(1, 0, 0, 1, 0, -2)"},
                            {"border-top-color", "rgba(80, 130, 220, 0.7)"},
                            {"box-shadow",
                             "rgba(0, 0, 0, 0.4) 0px 8px 24px 0px, "
                             "rgba(50, 100, 200, 0.15) 0px 0px 20px 0px"}};
  pointer.move_to("#card-lite");
  EXPECT_EQ(settled(page, "#card-lite", card, lifted_card, again), lifted_card);
  pointer.move_to("#card-normal");
  // The locked card already has the expected look before the pointer arrives, so the test has to
  // wait out a transition before reading. settled() would succeed on its first read and miss a
  // hover effect that starts late.
  EXPECT_EQ(a_while_later(page, "#card-normal", card),
            json({{"transform", "none"},
                  {"border-top-color", "rgba(50, 80, 140, 0.4)"},
                  {"box-shadow", "none"}}));

  // install and update: pressing keeps the lifted hover look.
  pointer.move_to("#action-btn");
  const json install_hover =
      button_look("rgb(64, 184, 112)", "rgb(40, 144, 96)",
                  "rgba(50, 180, 100, 0.55) 0px 6px 24px 0px", "matrix(1, 0, 0, 1, 0, -1)");
  EXPECT_EQ(settled(page, "#action-btn", button, install_hover, again), install_hover);
  pointer.button(true);
  // Shows that the press arrived at the button. The look checked next equals the hover look, so a
  // lost press would otherwise pass unnoticed.
  EXPECT_TRUE(page.eval("return document.getElementById('action-btn').matches(':active');"));
  EXPECT_EQ(a_while_later(page, "#action-btn", button), install_hover);
  pointer.button(false);
  // The release was a click: it asked for a folder (the harness answers "cancelled").
  EXPECT_TRUE(pump_until(page, [&] { return page.folder_chooser_calls() == 1; }));

  set_button_class(page, "play-btn update");
  const json update_hover =
      button_look("rgb(240, 144, 64)", "rgb(208, 112, 48)",
                  "rgba(220, 140, 60, 0.55) 0px 6px 24px 0px", "matrix(1, 0, 0, 1, 0, -1)");
  // The pointer still rests on the button, so the new class gets its hover look without another
  // move_to(). The colours move there through a transition, hence the polling.
  EXPECT_EQ(settled(page, "#action-btn", button, update_hover, again), update_hover);
  pointer.button(true);
  EXPECT_EQ(a_while_later(page, "#action-btn", button), update_hover);
  pointer.button(false);

  // The plain play button moves down when pressed.
  set_button_class(page, "play-btn");
  const json play_hover =
      button_look("rgb(64, 144, 240)", "rgb(40, 112, 204)",
                  "rgba(50, 120, 240, 0.55) 0px 6px 24px 0px", "matrix(1, 0, 0, 1, 0, -1)");
  // Compared with the hover look, the gradient stays, the shadow shrinks, and the shift goes from
  // -1 to 1, so the button drops by 2 px.
  const json play_pressed =
      button_look("rgb(64, 144, 240)", "rgb(40, 112, 204)",
                  "rgba(30, 80, 180, 0.3) 0px 2px 8px 0px", "matrix(1, 0, 0, 1, 0, 1)");
  EXPECT_EQ(settled(page, "#action-btn", button, play_hover, again), play_hover);
  pointer.button(true);
  // This press does change the look, so it is polled for, in contrast to the install and update
  // presses, where a_while_later() shows that nothing happens.
  EXPECT_EQ(settled(page, "#action-btn", button, play_pressed, again), play_pressed);
  pointer.button(false);

  // disabled: neither hover nor press moves it or gives it a shadow.
  set_button_class(page, "play-btn disabled");
  // The same values ButtonVariantsAtRest expects for a disabled button. First the transition away
  // from the play colours has to end, then the press must leave these values as they are.
  const json still = button_look("rgb(58, 58, 58)", "rgb(42, 42, 42)", "none", "none");
  EXPECT_EQ(settled(page, "#action-btn", button, still, again), still);
  pointer.button(true);
  EXPECT_EQ(a_while_later(page, "#action-btn", button), still);
  pointer.button(false);
  snapshot(page, "pointer");
}

}  // namespace
}  // namespace murvek::test
