#pragma once
// Interpolating spline of one variable in double precision: piecewise linear,
// classic cubic (continuous second derivative) or cubic Hermite (slopes from
// three-point parabolas), each end closed by a prescribed first or second
// derivative, with optional slope limiting for monotone data.
#include <cstddef>
#include <span>
#include <vector>

enum spline_kind {
    SPLINE_LINEAR = 10,
    SPLINE_CUBIC = 30,
    SPLINE_CUBIC_HERMITE = 31,
};

enum spline_boundary {
    BOUNDARY_FIRST_DERIVATIVE = 1,
    BOUNDARY_SECOND_DERIVATIVE = 2,
};

class cubic_spline {
public:
    // An empty spline; refit gives it knots. Evaluating it before is a violated condition.
    cubic_spline() = default;

    // Fits the knots (x strictly increasing, as many values as abscissae, at least 3).
    cubic_spline(std::span<const double> x, std::span<const double> y, int kind, bool make_monotonic,
                 int left_boundary, double left_boundary_value, int right_boundary, double right_boundary_value);

    // Room for this many knots, so that refits up to that size allocate nothing.
    void reserve(std::size_t knots);

    // Replaces the fit by a new one in the same storage; the result is the same as
    // constructing a new spline from these arguments.
    void refit(std::span<const double> x, std::span<const double> y, int kind, bool make_monotonic,
               int left_boundary, double left_boundary_value, int right_boundary, double right_boundary_value);

    // Limits the slopes (Fritsch-Carlson) so that monotone data give a monotone curve.
    void enforce_monotonic();

    // The knot that starts the piece containing t: 0 below the first knot, k at knot k,
    // n - 1 at or beyond the last knot.
    unsigned find_interval(double t) const;

    // The spline's value at t; beyond the ends the quadratic continuation without its cubic term.
    double evaluate(double t) const;

    // out[k] = evaluate(first + k) rounded to float, for k = 0 .. count - 1: the same values, with
    // the pieces walked in order instead of searched for every point.
    void evaluate_range(int first, int count, float* out) const;

    // Coefficients of the piece that starts at knot i: y[i] + b[i] h + c[i] h^2 + d[i] h^3.
    const std::vector<double>& slopes() const { return m_b; }
    const std::vector<double>& second_order() const { return m_c; }
    const std::vector<double>& third_order() const { return m_d; }

private:
    void fit(std::span<const double> x, std::span<const double> y, int kind);
    void fit_linear();
    void fit_cubic();
    void fit_hermite();
    void check_boundaries() const;
    void compute_cubic_coefficients();
    void check_fitted() const;

    std::vector<double> m_x;
    std::vector<double> m_y;
    std::vector<double> m_b;
    std::vector<double> m_c;
    std::vector<double> m_d;
    double m_c_left = 0.0;
    int m_left_boundary = BOUNDARY_SECOND_DERIVATIVE;
    int m_right_boundary = BOUNDARY_SECOND_DERIVATIVE;
    double m_left_boundary_value = 0.0;
    double m_right_boundary_value = 0.0;
};
