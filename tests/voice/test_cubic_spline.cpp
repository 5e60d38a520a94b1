#include "voice/spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "voice/dense_reference.h"

namespace {

// Irregularly spaced knots of a wavy curve.
const std::vector<double> wavy_x{0.0, 0.7, 1.5, 2.0, 3.4, 4.1, 5.0, 6.8, 7.0, 9.5};
const std::vector<double> wavy_y{1.0, 2.5, 1.2, -0.4, 0.3, 3.1, 2.9, -1.5, -1.2, 0.8};

// The equaliser's knots: band centres in bins and their mirror images above bin 1024.
const std::vector<double> equaliser_x{3,    4,    5,    6,    8,    10,   13,   17,   21,   27,   34,   43,  54,
                                      69,   86,   108,  136,  173,  217,  273,  347,  434,  543,  695,  869, 1179,
                                      1353, 1505, 1614, 1701, 1775, 1831, 1875, 1912, 1940, 1962, 1979, 1994, 2005,
                                      2014, 2021, 2027, 2031, 2035, 2038, 2040, 2042, 2043, 2044};

std::vector<double> equaliser_gains() {
    std::vector<double> y(equaliser_x.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = -3.0 * std::sin(0.37 * static_cast<double>(i)) - 0.1 * static_cast<double>(i % 5);
    }
    return y;
}

cubic_spline make(const std::vector<double>& x, const std::vector<double>& y, int kind, int boundary = BOUNDARY_SECOND_DERIVATIVE,
                  double left = 0.0, double right = 0.0, bool monotonic = false) {
    return cubic_spline(x, y, kind, monotonic, boundary, left, boundary, right);
}

// The classic cubic spline from a dense system in the second derivatives M[i].
struct dense_cubic {
    std::vector<double> x, y, m;

    dense_cubic(std::vector<double> x_, std::vector<double> y_, int boundary, double l, double r)
        : x(std::move(x_)), y(std::move(y_)) {
        const std::size_t n = x.size();
        std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
        std::vector<double> rhs(n, 0.0);
        auto h = [&](std::size_t i) { return x[i + 1] - x[i]; };
        auto slope = [&](std::size_t i) { return (y[i + 1] - y[i]) / h(i); };
        for (std::size_t i = 1; i + 1 < n; ++i) {
            a[i][i - 1] = h(i - 1);
            a[i][i] = 2.0 * (h(i - 1) + h(i));
            a[i][i + 1] = h(i);
            rhs[i] = 6.0 * (slope(i) - slope(i - 1));
        }
        if (boundary == BOUNDARY_SECOND_DERIVATIVE) {
            a[0][0] = 1.0;
            rhs[0] = l;
            a[n - 1][n - 1] = 1.0;
            rhs[n - 1] = r;
        } else {
            a[0][0] = 2.0 * h(0);
            a[0][1] = h(0);
            rhs[0] = 6.0 * (slope(0) - l);
            a[n - 1][n - 2] = h(n - 2);
            a[n - 1][n - 1] = 2.0 * h(n - 2);
            rhs[n - 1] = 6.0 * (r - slope(n - 2));
        }
        m = dense_solve(a, rhs);
    }

    double operator()(double t) const {
        std::size_t i = 0;
        while (i + 2 < x.size() && t >= x[i + 1]) {
            ++i;
        }
        const double h = x[i + 1] - x[i];
        const double u = x[i + 1] - t;
        const double v = t - x[i];
        return m[i] * u * u * u / (6.0 * h) + m[i + 1] * v * v * v / (6.0 * h) + (y[i] / h - m[i] * h / 6.0) * u +
               (y[i + 1] / h - m[i + 1] * h / 6.0) * v;
    }
};

struct classic_case {
    int boundary;
    double left;
    double right;
};

class ClassicCubicSpline : public ::testing::TestWithParam<classic_case> {};

TEST_P(ClassicCubicSpline, MatchesTheDenseSolutionInsideAndItsBoundaryOutside) {
    const classic_case c = GetParam();
    const cubic_spline s = make(wavy_x, wavy_y, SPLINE_CUBIC, c.boundary, c.left, c.right);
    const dense_cubic reference(wavy_x, wavy_y, c.boundary, c.left, c.right);
    for (double t = wavy_x.front(); t <= wavy_x.back(); t += 0.01) {
        ASSERT_NEAR(s.evaluate(t), reference(t), 1e-10) << "t = " << t;
    }

    // Beyond the ends: a quadratic with the prescribed second derivative, or a
    // straight line of the prescribed slope.
    const double step = 0.25;
    for (const double end : {wavy_x.front() - 1.0, wavy_x.back() + 1.0}) {
        const double f0 = s.evaluate(end - step), f1 = s.evaluate(end), f2 = s.evaluate(end + step);
        const double second = (f0 - 2.0 * f1 + f2) / (step * step);
        const double first = (f2 - f0) / (2.0 * step);
        const bool left_end = end < wavy_x.front();
        if (c.boundary == BOUNDARY_SECOND_DERIVATIVE) {
            EXPECT_NEAR(second, left_end ? c.left : c.right, 1e-8);
        } else {
            EXPECT_NEAR(second, 0.0, 1e-8);
            EXPECT_NEAR(first, left_end ? c.left : c.right, 1e-8);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ClassicCubicSpline,
                         ::testing::Values(classic_case{BOUNDARY_SECOND_DERIVATIVE, 0.0, 0.0},
                                           classic_case{BOUNDARY_SECOND_DERIVATIVE, 0.4, -0.6},
                                           classic_case{BOUNDARY_FIRST_DERIVATIVE, 0.0, 0.0},
                                           classic_case{BOUNDARY_FIRST_DERIVATIVE, -1.5, 2.0}));

// Every kind passes through its knots exactly, the last one included.
TEST(CubicSpline, EveryKindHitsEveryKnotExactly) {
    for (const int kind : {SPLINE_LINEAR, SPLINE_CUBIC, SPLINE_CUBIC_HERMITE}) {
        for (const int boundary : {BOUNDARY_FIRST_DERIVATIVE, BOUNDARY_SECOND_DERIVATIVE}) {
            const cubic_spline s = make(wavy_x, wavy_y, kind, boundary, 0.3, -0.2);
            for (std::size_t k = 0; k < wavy_x.size(); ++k) {
                EXPECT_EQ(s.evaluate(wavy_x[k]), wavy_y[k]) << "kind " << kind << " knot " << k;
            }
        }
    }
}

TEST(CubicSpline, LinearKindJoinsKnotsByStraightLinesAndExtendsTheEndSegments) {
    const cubic_spline s = make(wavy_x, wavy_y, SPLINE_LINEAR);
    for (std::size_t i = 0; i + 1 < wavy_x.size(); ++i) {
        const double mid = 0.5 * (wavy_x[i] + wavy_x[i + 1]);
        EXPECT_NEAR(s.evaluate(mid), 0.5 * (wavy_y[i] + wavy_y[i + 1]), 1e-12);
    }
    const double first_slope = (wavy_y[1] - wavy_y[0]) / (wavy_x[1] - wavy_x[0]);
    const std::size_t n = wavy_x.size();
    const double last_slope = (wavy_y[n - 1] - wavy_y[n - 2]) / (wavy_x[n - 1] - wavy_x[n - 2]);
    EXPECT_NEAR(s.evaluate(wavy_x[0] - 2.0), wavy_y[0] - 2.0 * first_slope, 1e-12);
    EXPECT_NEAR(s.evaluate(wavy_x[n - 1] + 3.0), wavy_y[n - 1] + 3.0 * last_slope, 1e-12);
}

TEST(CubicSpline, HermiteInnerSlopesAreTheDerivativeOfAParabolaThroughTheKnots) {
    auto parabola = [](double t) { return 0.5 * t * t - 2.0 * t + 1.0; };
    std::vector<double> y;
    for (double t : wavy_x) {
        y.push_back(parabola(t));
    }
    const cubic_spline s = make(wavy_x, y, SPLINE_CUBIC_HERMITE);
    for (std::size_t i = 1; i + 1 < wavy_x.size(); ++i) {
        EXPECT_NEAR(s.slopes()[i], wavy_x[i] - 2.0, 1e-12) << "knot " << i;
    }
}

TEST(CubicSpline, HermiteWithTheEqualiserSettingsIsSmoothAndNaturalAtBothEnds) {
    const std::vector<double> y = equaliser_gains();
    const cubic_spline s = make(equaliser_x, y, SPLINE_CUBIC_HERMITE);
    const auto &b = s.slopes(), &c = s.second_order(), &d = s.third_order();
    const std::size_t n = equaliser_x.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double h = equaliser_x[i + 1] - equaliser_x[i];
        EXPECT_NEAR(y[i] + b[i] * h + c[i] * h * h + d[i] * h * h * h, y[i + 1], 1e-9) << "value at knot " << i + 1;
        EXPECT_NEAR(b[i] + 2.0 * c[i] * h + 3.0 * d[i] * h * h, b[i + 1], 1e-11) << "slope at knot " << i + 1;
    }
    const double h_last = equaliser_x[n - 1] - equaliser_x[n - 2];
    EXPECT_NEAR(2.0 * c[0], 0.0, 1e-12);
    EXPECT_NEAR(2.0 * c[n - 2] + 6.0 * d[n - 2] * h_last, 0.0, 1e-12);

    // Left of bin 3 the curve continues as a straight line of slope b[0].
    EXPECT_NEAR(s.evaluate(0.0), y[0] - 3.0 * b[0], 1e-9);
    EXPECT_NEAR(s.evaluate(1.5), y[0] - 1.5 * b[0], 1e-9);
}

TEST(CubicSpline, HermiteEndsFollowTheirBoundaryOutsideTheKnots) {
    const cubic_spline first = make(wavy_x, wavy_y, SPLINE_CUBIC_HERMITE, BOUNDARY_FIRST_DERIVATIVE, 0.75, -0.5);
    EXPECT_NEAR(first.evaluate(-2.0), wavy_y.front() - 2.0 * 0.75, 1e-12);
    EXPECT_NEAR(first.evaluate(wavy_x.back() + 2.0), wavy_y.back() - 2.0 * 0.5, 1e-12);

    const cubic_spline second = make(wavy_x, wavy_y, SPLINE_CUBIC_HERMITE, BOUNDARY_SECOND_DERIVATIVE, 0.8, -0.4);
    auto curvature = [&](double t) {
        const double step = 0.5;
        return (second.evaluate(t - step) - 2.0 * second.evaluate(t) + second.evaluate(t + step)) / (step * step);
    };
    EXPECT_NEAR(curvature(-3.0), 0.8, 1e-9);
    EXPECT_NEAR(curvature(wavy_x.back() + 3.0), -0.4, 1e-9);
}

TEST(CubicSpline, ThreeKnotsWorkForEveryKind) {
    const std::vector<double> x{1.0, 2.0, 4.0};
    const std::vector<double> y{0.0, 1.0, 0.0};
    for (const int kind : {SPLINE_LINEAR, SPLINE_CUBIC, SPLINE_CUBIC_HERMITE}) {
        const cubic_spline s = make(x, y, kind);
        EXPECT_EQ(s.evaluate(2.0), 1.0);
        EXPECT_TRUE(std::isfinite(s.evaluate(3.0)));
    }
    // The one inner Hermite slope comes from the three-point formula: the
    // parabola through (1,0), (2,1), (4,0), -(t-1)(t-4)/2, has slope 1/2 at x = 2.
    EXPECT_NEAR(make(x, y, SPLINE_CUBIC_HERMITE).slopes()[1], 0.5, 1e-15);
}

TEST(CubicSpline, FindIntervalAndNaN) {
    const cubic_spline s = make(wavy_x, wavy_y, SPLINE_CUBIC_HERMITE);
    const unsigned last = static_cast<unsigned>(wavy_x.size() - 1);
    const struct {
        double t;
        unsigned interval;
    } cases[] = {{-100.0, 0}, {0.0, 0}, {0.5, 0}, {0.7, 1}, {1.9, 2}, {2.0, 3}, {6.9, 7}, {7.0, 8}, {9.4, 8}, {9.5, last},
                 {1e9, last}};
    for (const auto& c : cases) {
        EXPECT_EQ(s.find_interval(c.t), c.interval) << "t = " << c.t;
    }
    EXPECT_TRUE(std::isnan(s.evaluate(std::numeric_limits<double>::quiet_NaN())));
}

// Samples the curve densely and returns the most negative step.
double steepest_fall(const cubic_spline& s, double from, double to) {
    double worst = 0.0;
    double previous = s.evaluate(from);
    for (double t = from + 0.001; t <= to; t += 0.001) {
        const double v = s.evaluate(t);
        worst = std::min(worst, v - previous);
        previous = v;
    }
    return worst;
}

TEST(CubicSpline, MonotonicLimitingKeepsRisingDataRising) {
    // A sharp step between gentle stretches makes the plain Hermite fit overshoot.
    const std::vector<double> x{0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const std::vector<double> y{0.0, 0.1, 0.2, 5.0, 5.1, 5.1, 5.2};
    const cubic_spline plain = make(x, y, SPLINE_CUBIC_HERMITE);
    const cubic_spline limited = make(x, y, SPLINE_CUBIC_HERMITE, BOUNDARY_SECOND_DERIVATIVE, 0.0, 0.0, true);
    EXPECT_LT(steepest_fall(plain, 0.0, 6.0), -1e-4);
    EXPECT_GE(steepest_fall(limited, 0.0, 6.0), -1e-12);
    for (double slope : limited.slopes()) {
        EXPECT_GE(slope, 0.0);
    }
    // The flat interval [4, 5] has flat ends and so a constant piece.
    EXPECT_EQ(limited.slopes()[4], 0.0);
    EXPECT_EQ(limited.slopes()[5], 0.0);
    EXPECT_NEAR(limited.evaluate(4.5), 5.1, 1e-15);
    for (std::size_t k = 0; k < x.size(); ++k) {
        EXPECT_EQ(limited.evaluate(x[k]), y[k]);
    }
}

TEST(CubicSpline, MonotonicLimitingScalesSteepSlopePairsOntoRadiusThree) {
    // A prescribed end slope of 8 against an inner slope of 1 on an interval of
    // mean slope 1: the pair (8, 1) is scaled onto the circle of radius 3.
    const std::vector<double> x{0.0, 1.0, 2.0};
    const std::vector<double> y{0.0, 1.0, 2.0};
    const cubic_spline s(x, y, SPLINE_CUBIC_HERMITE, true, BOUNDARY_FIRST_DERIVATIVE, 8.0, BOUNDARY_FIRST_DERIVATIVE, 1.0);
    // Interval 0: slopes (8, 1), radius sqrt(65) > 3, scaled by 3/sqrt(65).
    const double scale = 3.0 / std::sqrt(65.0);
    EXPECT_NEAR(s.slopes()[0], 8.0 * scale, 1e-15);
    EXPECT_NEAR(s.slopes()[1], scale, 1e-15);
    EXPECT_NEAR(std::hypot(s.slopes()[0], s.slopes()[1]), 3.0, 1e-14);
    // Interval 1 sees the already limited slope and stays within the radius.
    EXPECT_EQ(s.slopes()[2], 1.0);
}

TEST(CubicSpline, MonotonicFirstPassTreatsExtremaPlateausAndEndsByTheRules) {
    const struct {
        std::vector<double> y;
        double left_slope, right_slope;
        std::size_t knot;
        bool zeroed;
    } cases[] = {
        // A peak keeps its slope, even a non-zero one.
        {{0.0, 1.0, 3.0, 2.0, 0.0}, 0.0, 0.0, 2, false},
        // So does a valley.
        {{3.0, 1.0, 0.0, 1.5, 3.0}, 0.0, 0.0, 2, false},
        // An end slope against the rise of its interval is set to 0, one with it is kept.
        {{0.0, 1.0, 2.0, 3.0, 4.0}, -0.5, 2.0, 0, true},
        {{0.0, 1.0, 2.0, 3.0, 4.0}, 0.5, 1.0, 0, false},
        // An end knot equal to its neighbour (so to both) is set flat.
        {{1.0, 1.0, 2.0, 3.0, 4.0}, 0.7, 1.0, 0, true},
    };
    const std::vector<double> x{0.0, 1.0, 2.0, 3.0, 4.0};
    for (const auto& c : cases) {
        const cubic_spline plain(x, c.y, SPLINE_CUBIC_HERMITE, false, BOUNDARY_FIRST_DERIVATIVE, c.left_slope,
                                 BOUNDARY_FIRST_DERIVATIVE, c.right_slope);
        const cubic_spline limited(x, c.y, SPLINE_CUBIC_HERMITE, true, BOUNDARY_FIRST_DERIVATIVE, c.left_slope,
                                   BOUNDARY_FIRST_DERIVATIVE, c.right_slope);
        if (c.zeroed) {
            EXPECT_EQ(limited.slopes()[c.knot], 0.0) << "knot " << c.knot;
        } else {
            EXPECT_EQ(limited.slopes()[c.knot], plain.slopes()[c.knot]) << "knot " << c.knot;
        }
    }
}

TEST(CubicSpline, MonotonicLimitingTurnsLinearPiecesIntoCubics) {
    // The flat middle interval gets slope 0 at both ends; the pieces beside it
    // then join a slope of 1 to a slope of 0 and are recomputed as cubics.
    const std::vector<double> x{0.0, 1.0, 2.0, 3.0};
    const std::vector<double> y{0.0, 1.0, 1.0, 2.0};
    const cubic_spline linear(x, y, SPLINE_LINEAR, false, BOUNDARY_SECOND_DERIVATIVE, 0.0, BOUNDARY_SECOND_DERIVATIVE, 0.0);
    const cubic_spline limited(x, y, SPLINE_LINEAR, true, BOUNDARY_SECOND_DERIVATIVE, 0.0, BOUNDARY_SECOND_DERIVATIVE, 0.0);
    EXPECT_EQ(linear.evaluate(0.5), 0.5);
    EXPECT_DOUBLE_EQ(limited.evaluate(0.5), 0.625);  // t + t^2 - t^3
    EXPECT_EQ(limited.evaluate(1.5), 1.0);
    EXPECT_DOUBLE_EQ(limited.evaluate(2.5), 1.375);  // 1 + 2t^2 - t^3
}

TEST(CubicSpline, RefitReusesItsStorageAndMatchesAFreshSpline) {
    cubic_spline reused;
    reused.reserve(50);
    const double* storage = nullptr;
    for (int round = 0; round < 3; ++round) {
        std::vector<double> y = equaliser_gains();
        for (double& v : y) {
            v *= 1.0 + round;
        }
        reused.refit(equaliser_x, y, SPLINE_CUBIC_HERMITE, false, BOUNDARY_SECOND_DERIVATIVE, 0.0,
                     BOUNDARY_SECOND_DERIVATIVE, 0.0);
        if (storage == nullptr) {
            storage = reused.slopes().data();
        }
        EXPECT_EQ(reused.slopes().data(), storage);
        const cubic_spline fresh = make(equaliser_x, y, SPLINE_CUBIC_HERMITE);
        for (int k = 0; k < 1024; ++k) {
            ASSERT_EQ(reused.evaluate(k), fresh.evaluate(k)) << "bin " << k;
        }
    }
    // A different kind and size in the same object.
    reused.refit(wavy_x, wavy_y, SPLINE_CUBIC, false, BOUNDARY_FIRST_DERIVATIVE, 1.0, BOUNDARY_FIRST_DERIVATIVE, 2.0);
    const cubic_spline fresh(wavy_x, wavy_y, SPLINE_CUBIC, false, BOUNDARY_FIRST_DERIVATIVE, 1.0,
                             BOUNDARY_FIRST_DERIVATIVE, 2.0);
    for (double t = -1.0; t < 11.0; t += 0.1) {
        EXPECT_EQ(reused.evaluate(t), fresh.evaluate(t));
    }
}

// A range of whole points gives evaluate's values rounded to float, on both extrapolations, at the
// knots and between them, for every kind and boundary.
TEST(CubicSpline, EvaluateRangeGivesEvaluatesValuesAtEveryPoint) {
    const std::vector<double> wavy_x_whole{0.0, 1.0, 3.0, 4.0, 7.0, 8.0, 10.0, 13.0};
    const std::vector<double> wavy_y_whole{1.0, 2.5, 1.2, -0.4, 0.3, 3.1, 2.9, -1.5};
    const struct {
        const std::vector<double>& x;
        std::vector<double> y;
        int kind, boundary, first, count;
    } cases[] = {
        {equaliser_x, equaliser_gains(), SPLINE_CUBIC_HERMITE, BOUNDARY_SECOND_DERIVATIVE, 0, 1024},
        {equaliser_x, equaliser_gains(), SPLINE_CUBIC_HERMITE, BOUNDARY_FIRST_DERIVATIVE, -5, 2060},
        {equaliser_x, equaliser_gains(), SPLINE_CUBIC, BOUNDARY_SECOND_DERIVATIVE, 100, 3},
        {wavy_x, wavy_y, SPLINE_CUBIC, BOUNDARY_FIRST_DERIVATIVE, -3, 16},
        {wavy_x, wavy_y, SPLINE_LINEAR, BOUNDARY_SECOND_DERIVATIVE, 12, 4},
        {wavy_x_whole, wavy_y_whole, SPLINE_CUBIC_HERMITE, BOUNDARY_SECOND_DERIVATIVE, -2, 18},
        {wavy_x_whole, wavy_y_whole, SPLINE_LINEAR, BOUNDARY_FIRST_DERIVATIVE, 13, 1},
    };
    for (const auto& c : cases) {
        const cubic_spline s = make(c.x, c.y, c.kind, c.boundary, 0.5, -0.25);
        std::vector<float> range(static_cast<std::size_t>(c.count));
        s.evaluate_range(c.first, c.count, range.data());
        for (int k = 0; k < c.count; ++k) {
            ASSERT_EQ(range[static_cast<std::size_t>(k)], static_cast<float>(s.evaluate(c.first + k)))
                << "kind " << c.kind << " point " << c.first + k;
        }
    }
    EXPECT_THROW(cubic_spline().evaluate_range(0, 4, nullptr), std::logic_error);
}

TEST(CubicSpline, ViolatedConditionsAreReportedAndLeaveNoHalfFit) {
    const std::vector<double> x3{0.0, 1.0, 2.0};
    const std::vector<double> y3{0.0, 1.0, 0.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> x, y;
        int kind, boundary;
    } cases[] = {
        {{0.0, 1.0, 2.0}, {0.0, 1.0}, SPLINE_CUBIC_HERMITE, BOUNDARY_SECOND_DERIVATIVE},
        {{0.0, 1.0}, {0.0, 1.0}, SPLINE_LINEAR, BOUNDARY_SECOND_DERIVATIVE},
        {{0.0, 1.0, 1.0}, y3, SPLINE_CUBIC_HERMITE, BOUNDARY_SECOND_DERIVATIVE},
        {{0.0, nan, 2.0}, y3, SPLINE_CUBIC_HERMITE, BOUNDARY_SECOND_DERIVATIVE},
        {x3, y3, 20, BOUNDARY_SECOND_DERIVATIVE},
        {x3, y3, SPLINE_CUBIC, 3},
        {x3, y3, SPLINE_CUBIC_HERMITE, 0},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(cubic_spline(c.x, c.y, c.kind, false, c.boundary, 0.0, c.boundary, 0.0), std::logic_error);
        cubic_spline s(x3, y3, SPLINE_LINEAR, false, BOUNDARY_SECOND_DERIVATIVE, 0.0, BOUNDARY_SECOND_DERIVATIVE, 0.0);
        EXPECT_THROW(s.refit(c.x, c.y, c.kind, false, c.boundary, 0.0, c.boundary, 0.0), std::logic_error);
        if (c.x.size() == c.y.size() && c.x.size() > 2) {
            // The old fit is gone and the half-built one is not evaluated.
            EXPECT_THROW(s.evaluate(0.5), std::logic_error);
        }
    }
    EXPECT_THROW(cubic_spline().evaluate(0.0), std::logic_error);
}

}  // namespace
