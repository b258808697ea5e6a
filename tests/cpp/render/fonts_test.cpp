// The built-in faces, font registration (names, duplicates, refusals, threads) and reading
// damaged font data without harm.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine-render/src/fonts.h"
#include "engine-render/src/fonts_collection.h"
#include "engine-render/src/text_renderer.h"
#include "tests/cpp/render/text_fixtures.h"

namespace engine_render {
namespace {

using testing::read_file;

std::vector<std::string> names_of(const fonts::RegisterResult& result) {
  const auto* names = std::get_if<std::vector<std::string>>(&result);
  return names ? *names : std::vector<std::string>{};
}

TEST(BuiltinFaces, AreTheFourFacesInOrder) {
  const auto& blobs = builtin_font_blobs();
  ASSERT_EQ(blobs.size(), kBuiltinFaceCount);
  struct Expected {
    const char* family;
    uint16_t weight;
  };
  const Expected expected[] = {
      {"Roboto", 400}, {"Roboto", 500}, {"Noto Sans Arabic", 400}, {"Hack Nerd Font Mono", 400}};
  for (std::size_t i = 0; i < kBuiltinFaceCount; ++i) {
    ASSERT_EQ(blobs[i]->faces.size(), 1u) << i;
    EXPECT_EQ(blobs[i]->faces[0].family, expected[i].family);
    EXPECT_EQ(blobs[i]->faces[0].weight, expected[i].weight);
    EXPECT_FALSE(blobs[i]->faces[0].italic);
    // Single-face TrueType, sfnt version 1.0.
    EXPECT_EQ(blobs[i]->bytes[0], 0);
    EXPECT_EQ(blobs[i]->bytes[1], 1);
  }
  FontCollection collection;
  EXPECT_EQ(collection.families(),
            (std::vector<std::string>{"Roboto", "Noto Sans Arabic", "Hack Nerd Font Mono"}));
}

TEST(BuiltinFaces, MonoFaceCarriesPromptIconsInsideItsCell) {
  FontCollection c;
  const CollectionFace& mono = c.face(3);
  hb_font_t* font = mono.font.get();
  hb_codepoint_t m = 0;
  ASSERT_TRUE(hb_font_get_nominal_glyph(font, 'M', &m));
  const hb_position_t cell = hb_font_get_glyph_h_advance(font, m);
  // Home, folder and the last icon of the icon font, and the branch of the prompt symbols
  // (whose separators the face draws itself, a little past the cell so that they join).
  for (char32_t code : {U'\uF015', U'\uF07B', U'\uF2E0', U'\uE0A0'}) {
    hb_codepoint_t glyph = 0;
    ASSERT_TRUE(hb_font_get_nominal_glyph(font, code, &glyph)) << std::hex << uint32_t(code);
    EXPECT_EQ(hb_font_get_glyph_h_advance(font, glyph), cell) << std::hex << uint32_t(code);
    hb_glyph_extents_t ink{};
    ASSERT_TRUE(hb_font_get_glyph_extents(font, glyph, &ink));
    EXPECT_GT(ink.width, cell / 2) << std::hex << uint32_t(code);
    EXPECT_GE(ink.x_bearing, 0) << std::hex << uint32_t(code);
    EXPECT_LE(ink.x_bearing + ink.width, cell) << std::hex << uint32_t(code);
    EXPECT_LE(ink.y_bearing, int(mono.info.metrics.ascender)) << std::hex << uint32_t(code);
    EXPECT_GE(ink.y_bearing + ink.height, -int(mono.info.metrics.descender))
        << std::hex << uint32_t(code);
  }
}

TEST(FontMatching, PicksWeightsAsCssDoes) {
  FontCollection c;
  struct Case {
    float weight;
    int64_t face;
  };
  // Roboto has 400 (face 0) and 500 (face 1).
  const Case cases[] = {{400, 0}, {500, 1}, {450, 1},  {700, 1}, {300, 0},
                        {100, 0}, {900, 1}, {1e9f, 1}, {-5, 0},  {std::nanf(""), 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(c.match("Roboto", k.weight, false), k.face) << k.weight;
  }
  EXPECT_EQ(c.match("roboto", 400, false), 0);
  EXPECT_EQ(c.match("monospace", 400, false), 3);
  EXPECT_EQ(c.match("No Such Family", 400, false), -1);
}

TEST(FontMatching, ChainLeadsWithTheListedFamiliesAndSlantsMissingItalics) {
  FontCollection c;
  const FallbackChain& chain = c.chain("'No Such', \"Hack Nerd Font Mono\", Roboto", 400, true);
  ASSERT_EQ(chain.faces.size(), 3u);
  EXPECT_EQ(chain.faces[0], 3u);
  EXPECT_EQ(chain.faces[1], 0u);
  EXPECT_EQ(chain.faces[2], 2u);
  for (int8_t slant : chain.slant_degrees) EXPECT_EQ(slant, kSyntheticSlantDegrees);
  EXPECT_EQ(c.chain("", 400, false).faces.front(), 0u);
  EXPECT_EQ(c.chain("", 400, false).slant_degrees.front(), 0);
}

TEST(RegisterFont, RefusesDataWithoutFaces) {
  std::vector<uint8_t> roboto(builtin_face_bytes(0).begin(), builtin_face_bytes(0).end());
  std::vector<uint8_t> woff = roboto;
  woff[0] = 'w', woff[1] = 'O', woff[2] = 'F', woff[3] = 'F';
  const std::vector<std::vector<uint8_t>> refused = {
      {},
      {0, 1, 0, 0},
      std::vector<uint8_t>(5000, 0xAB),
      std::vector<uint8_t>(roboto.begin(), roboto.begin() + 12),
      woff,
  };
  uint64_t before = fonts::generation();
  for (const auto& data : refused) {
    auto result = fonts::register_font(data);
    const auto* error = std::get_if<fonts::NoFontFacesFound>(&result);
    ASSERT_NE(error, nullptr) << data.size();
    EXPECT_EQ(error->byte_count, data.size());
  }
  EXPECT_EQ(fonts::NoFontFacesFound{0}.message(),
            "no font faces found in 0 bytes of data -- expected a TrueType/OpenType font or "
            "collection");
  EXPECT_EQ(fonts::generation(), before);
}

TEST(RegisterFont, DuplicatesAreNamedButAddedOnce) {
  auto hack = read_file(VYR_TEST_HACK);
  ASSERT_FALSE(hack.empty());
  hack.push_back(0x42);  // make these bytes unlike any other test's
  uint64_t before = fonts::generation();
  EXPECT_EQ(names_of(fonts::register_font(hack)), std::vector<std::string>{"Hack"});
  EXPECT_EQ(names_of(fonts::register_font(hack)), std::vector<std::string>{"Hack"});
  EXPECT_EQ(fonts::generation(), before + 1);

  // Bytes equal to a built-in face are not a duplicate: only registered fonts are compared.
  std::vector<uint8_t> arabic(builtin_face_bytes(2).begin(), builtin_face_bytes(2).end());
  EXPECT_EQ(names_of(fonts::register_font(arabic)), std::vector<std::string>{"Noto Sans Arabic"});
  EXPECT_EQ(fonts::generation(), before + 2);
  auto since = fonts::registered_since(0);
  EXPECT_EQ(since.generation, fonts::generation());
  EXPECT_EQ(since.count, since.blobs.size());
  EXPECT_TRUE(fonts::registered_since(since.count).blobs.empty());
  EXPECT_TRUE(fonts::registered_since(since.count + 5).blobs.empty());
}

TEST(RegisterFont, CollectionNamesEachFamilyRunOnce) {
  auto ttc = read_file(std::string(VYR_TEST_FIXTURES) + "/TwoFamilies.ttc");
  ASSERT_FALSE(ttc.empty());
  EXPECT_EQ(names_of(fonts::register_font(ttc)), (std::vector<std::string>{"Roboto", "Hack"}));
}

TEST(RegisterFont, RenderersPickUpNewFontsAtTheirNextSync) {
  TextRenderer early;
  early.sync_registered_fonts();
  const ShapeStyle style = [] {
    ShapeStyle s = testing::mono_style();
    s.font_family = "Vyr Test Mono";
    return s;
  }();
  // Unknown family: the default family measures "iii" much narrower than the mono face.
  EXPECT_LT(early.measure("iii", style, std::nullopt).width, testing::mono(3) / 2);
  early.monospace_cell_size("Hack Nerd Font Mono", 12);
  ASSERT_EQ(early.cached_cell_sizes(), 1u);

  auto data = read_file(std::string(VYR_TEST_FIXTURES) + "/TestMono.ttf");
  EXPECT_EQ(names_of(fonts::register_font(data)), std::vector<std::string>{"Vyr Test Mono"});
  EXPECT_TRUE(early.sync_registered_fonts());
  EXPECT_EQ(early.cached_cell_sizes(), 0u);
  EXPECT_FALSE(early.sync_registered_fonts());
  EXPECT_EQ(early.measure("iii", style, std::nullopt).width, testing::mono(3));

  TextRenderer late;
  EXPECT_FALSE(late.sync_registered_fonts());
  EXPECT_EQ(late.measure("iii", style, std::nullopt).width, testing::mono(3));
}

TEST(RegisterFont, ConcurrentRegistrationsAllLand) {
  auto hack = read_file(VYR_TEST_HACK);
  ASSERT_FALSE(hack.empty());
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  uint64_t before = fonts::generation();
  std::size_t count_before = fonts::registered_since(0).count;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TextRenderer renderer;
      for (int i = 0; i < kEach; ++i) {
        auto bytes = hack;
        // Trailing bytes keep the font readable and make every copy distinct.
        bytes.insert(bytes.end(), {0x7F, static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        EXPECT_EQ(names_of(fonts::register_font(std::move(bytes))),
                  std::vector<std::string>{"Hack"});
        renderer.sync_registered_fonts();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fonts::generation(), before + kThreads * kEach);
  EXPECT_EQ(fonts::registered_since(0).count, count_before + kThreads * kEach);
}

// Damaged copies of a real font: flipped bytes in the table directory and the tables, and
// truncations. Each is read, and when faces remain, shaped; none may crash or hang.
TEST(DamagedFonts, AreReadAndShapedSafely) {
  std::vector<uint8_t> source(builtin_face_bytes(0).begin(), builtin_face_bytes(0).end());
  std::mt19937 rng(1234);
  FontCollection collection;
  LayoutContext context;
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> bytes = source;
    if (round % 3 == 0) {
      bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size())(rng));
    }
    int flips = 1 + round % 16;
    std::size_t span = round % 2 ? std::min<std::size_t>(bytes.size(), 512) : bytes.size();
    for (int f = 0; f < flips && span > 0; ++f) {
      bytes[std::uniform_int_distribution<std::size_t>(0, span - 1)(rng)] =
          static_cast<uint8_t>(rng());
    }
    FontBlobRef blob = make_font_blob(std::move(bytes));
    if (blob->faces.empty()) continue;
    collection.add(blob);
    ShapeStyle style;
    style.font_family = blob->faces[0].family;
    TextLayout layout = build_text_layout(collection, context, "Hello, world! \xD9\x85\xD8\xB1",
                                          style, engine_core::TextAlign::Start, {}, 50, {});
    EXPECT_FALSE(layout.lines.empty());
  }
}

TEST(GlyphWarning, IsClaimedOnce) {
  int claimed = 0;
  std::vector<std::thread> threads;
  std::atomic<int> count{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (fonts::claim_glyph_warning()) count.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  claimed = count.load();
  EXPECT_EQ(claimed, 1);
  EXPECT_FALSE(fonts::claim_glyph_warning());
}

}  // namespace
}  // namespace engine_render
