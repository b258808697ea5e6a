// Animated values and easing curves.
#include "engine-core/src/animation.h"

#include <gtest/gtest.h>

#include "engine-core/src/node.h"

namespace engine_core {
namespace {

using std::chrono::milliseconds;

TEST(Animated, LinearRunsThenSettlesExactlyOnTarget) {
  Instant t0{};
  Animated<double> a(0.0);
  a.animate(LinearCurve{}, t0, milliseconds(1000), 10.0, 7);
  std::vector<CompletionHandle> done;
  TickResult r = a.tick(t0 + milliseconds(250), done);
  EXPECT_DOUBLE_EQ(a.value, 2.5);
  EXPECT_TRUE(r.changed && r.running);
  r = a.tick(t0 + milliseconds(1000), done);
  EXPECT_EQ(a.value, 10.0);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(done, std::vector<CompletionHandle>{7});
  r = a.tick(t0 + milliseconds(2000), done);
  EXPECT_FALSE(r.changed || r.running);
  EXPECT_EQ(done.size(), 1u);
}

TEST(Animated, EarlierInstantKeepsStartAndStopNeverReports) {
  Instant t0 = Instant{} + milliseconds(500);
  Animated<double> a(3.0);
  a.animate(LinearCurve{}, t0, milliseconds(100), 9.0, 1);
  std::vector<CompletionHandle> done;
  a.tick(Instant{}, done);
  EXPECT_EQ(a.value, 3.0);
  a.stop();
  EXPECT_FALSE(a.running());
  a.tick(t0 + milliseconds(200), done);
  EXPECT_EQ(a.value, 3.0);
  EXPECT_TRUE(done.empty());
}

TEST(Easing, CubicBezierMatchesCss) {
  EXPECT_NEAR(ease(CubicBezierCurve{0.25, 0.1, 0.25, 1.0}, 0.5), 0.8024, 1e-4);
  EXPECT_EQ(ease(LinearCurve{}, 0.3), 0.3);
}

TEST(Interpolate, ColourFadesPremultipliedKeepingHue) {
  Color red{1, 0, 0, 1}, clear_blue{0, 0, 1, 0};
  Color mid = interpolate(red, clear_blue, 0.5);
  EXPECT_FLOAT_EQ(mid.r, 1.0f);
  EXPECT_FLOAT_EQ(mid.b, 0.0f);
  EXPECT_FLOAT_EQ(mid.a, 0.5f);
}

TEST(Interpolate, ShadowWithoutPartnerFadesInPlace) {
  Shadows one{{Color{0, 0, 0, 1}, 2, 3, 4, 0}};
  Shadows mid = interpolate(one, Shadows{}, 0.5);
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid[0].offset_x, 2);
  EXPECT_EQ(mid[0].blur, 4);
  EXPECT_FLOAT_EQ(mid[0].color.a, 0.5f);
  EXPECT_TRUE(interpolate(one, Shadows{}, 1.0).empty());
}

}  // namespace
}  // namespace engine_core
