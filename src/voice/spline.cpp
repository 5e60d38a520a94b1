#include "voice/spline.h"

#include <algorithm>
#include <cmath>

#include "voice/banded_matrix.h"

namespace {

// The doubles nearest to 1/3 and 2/3; the coefficient formulas multiply by them.
constexpr double one_third = 0.3333333333333333;
constexpr double two_thirds = 0.6666666666666666;

void check(bool holds, const char* condition) {
    check_condition(holds, "cubic_spline", condition);
}

}  // namespace

cubic_spline::cubic_spline(std::span<const double> x, std::span<const double> y, int kind, bool make_monotonic,
                           int left_boundary, double left_boundary_value, int right_boundary,
                           double right_boundary_value) {
    refit(x, y, kind, make_monotonic, left_boundary, left_boundary_value, right_boundary, right_boundary_value);
}

void cubic_spline::reserve(std::size_t knots) {
    for (auto* v : {&m_x, &m_y, &m_b, &m_c, &m_d}) {
        v->reserve(knots);
    }
}

void cubic_spline::refit(std::span<const double> x, std::span<const double> y, int kind, bool make_monotonic,
                         int left_boundary, double left_boundary_value, int right_boundary,
                         double right_boundary_value) {
    m_left_boundary = left_boundary;
    m_left_boundary_value = left_boundary_value;
    m_right_boundary = right_boundary;
    m_right_boundary_value = right_boundary_value;
    fit(x, y, kind);
    if (make_monotonic) {
        enforce_monotonic();
    }
}

void cubic_spline::fit(std::span<const double> x, std::span<const double> y, int kind) {
    check(x.size() == y.size(), "x.size()==y.size()");
    check(x.size() > 2, "x.size()>2");
    // Until a fit completes the coefficient vectors stay empty, so a failed fit
    // leaves a spline that refuses to evaluate instead of reading stale entries.
    m_b.clear();
    m_c.clear();
    m_d.clear();
    m_x.assign(x.begin(), x.end());
    m_y.assign(y.begin(), y.end());
    for (std::size_t i = 0; i + 1 < m_x.size(); ++i) {
        check(m_x[i] < m_x[i + 1], "m_x[i]<m_x[i+1]");
    }

    switch (kind) {
    case SPLINE_LINEAR:
        fit_linear();
        break;
    case SPLINE_CUBIC:
        fit_cubic();
        break;
    case SPLINE_CUBIC_HERMITE:
        fit_hermite();
        break;
    default:
        check(false, "false");
    }
    m_c_left = m_left_boundary == BOUNDARY_FIRST_DERIVATIVE ? 0.0 : m_c[0];
}

void cubic_spline::fit_linear() {
    const std::size_t n = m_x.size();
    const auto &x = m_x, &y = m_y;
    m_c.assign(n, 0.0);
    m_d.assign(n, 0.0);
    m_b.resize(n);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        m_b[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
    }
    m_b[n - 1] = m_b[n - 2];
}

void cubic_spline::check_boundaries() const {
    for (const int boundary : {m_left_boundary, m_right_boundary}) {
        check(boundary == BOUNDARY_FIRST_DERIVATIVE || boundary == BOUNDARY_SECOND_DERIVATIVE, "false");
    }
}

void cubic_spline::fit_cubic() {
    check_boundaries();
    const std::size_t n = m_x.size();
    const auto &x = m_x, &y = m_y;
    const double l = m_left_boundary_value;
    const double r = m_right_boundary_value;

    // Tridiagonal system for c[i], half the second derivative at knot i: the
    // slopes of neighbouring pieces must agree at every inner knot.
    banded_matrix a(static_cast<int>(n), 1, 1);
    std::vector<double> rhs(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const int row = static_cast<int>(i);
        a(row, row - 1) = one_third * (x[i] - x[i - 1]);
        a(row, row) = two_thirds * (x[i + 1] - x[i - 1]);
        a(row, row + 1) = one_third * (x[i + 1] - x[i]);
        rhs[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    }

    if (m_left_boundary == BOUNDARY_SECOND_DERIVATIVE) {
        a(0, 0) = 2.0;
        a(0, 1) = 0.0;
        rhs[0] = l;
    } else {
        a(0, 0) = 2.0 * (x[1] - x[0]);
        a(0, 1) = x[1] - x[0];
        rhs[0] = 3.0 * ((y[1] - y[0]) / (x[1] - x[0]) - l);
    }

    const int last = static_cast<int>(n) - 1;
    const double h_last = x[n - 1] - x[n - 2];
    if (m_right_boundary == BOUNDARY_SECOND_DERIVATIVE) {
        a(last, last) = 2.0;
        a(last, last - 1) = 0.0;
        rhs[n - 1] = r;
    } else {
        a(last, last) = 2.0 * h_last;
        a(last, last - 1) = h_last;
        rhs[n - 1] = 3.0 * (r - (y[n - 1] - y[n - 2]) / h_last);
    }

    const std::vector<double> solution = a.solve(rhs, false);
    m_c.assign(solution.begin(), solution.end());
    m_d.resize(n);
    m_b.resize(n);
    auto &b = m_b, &c = m_c, &d = m_d;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double h = x[i + 1] - x[i];
        d[i] = one_third * (c[i + 1] - c[i]) / h;
        b[i] = (y[i + 1] - y[i]) / h - one_third * (2.0 * c[i] + c[i + 1]) * h;
    }
    // The slope of the last piece at its end continues to the right.
    d[n - 1] = 0.0;
    b[n - 1] = 3.0 * d[n - 2] * h_last * h_last + 2.0 * c[n - 2] * h_last + b[n - 2];
    if (m_right_boundary == BOUNDARY_FIRST_DERIVATIVE) {
        c[n - 1] = 0.0;
    }
}

void cubic_spline::fit_hermite() {
    check_boundaries();
    const std::size_t n = m_x.size();
    const auto &x = m_x, &y = m_y;
    const double l = m_left_boundary_value;
    const double r = m_right_boundary_value;
    m_c.assign(n, 0.0);
    m_d.assign(n, 0.0);
    m_b.assign(n, 0.0);
    auto& b = m_b;

    // Inner slopes: the derivative at x[i] of the parabola through knots i-1, i, i+1.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h = x[i + 1] - x[i];
        const double hl = x[i] - x[i - 1];
        b[i] = (-h / (hl * (hl + h))) * y[i - 1] + ((h - hl) / (hl * h)) * y[i] + (hl / (h * (hl + h))) * y[i + 1];
    }

    const double h_first = x[1] - x[0];
    if (m_left_boundary == BOUNDARY_FIRST_DERIVATIVE) {
        b[0] = l;
    } else {
        // The end slope that gives the first piece second derivative l at x[0].
        b[0] = 0.5 * (-b[1] - 0.5 * l * h_first + 3.0 * (y[1] - y[0]) / h_first);
    }

    const double h_last = x[n - 1] - x[n - 2];
    if (m_right_boundary == BOUNDARY_FIRST_DERIVATIVE) {
        b[n - 1] = r;
        m_c[n - 1] = 0.0;
    } else {
        // The end slope that gives the last piece second derivative r at x[n-1].
        b[n - 1] = 0.5 * (-b[n - 2] + 0.5 * r * h_last + 3.0 * (y[n - 1] - y[n - 2]) / h_last);
        m_c[n - 1] = 0.5 * r;
    }
    m_d[n - 1] = 0.0;
    compute_cubic_coefficients();
}

void cubic_spline::check_fitted() const {
    check(m_x.size() == m_y.size(), "m_x.size()==m_y.size()");
    check(m_x.size() == m_b.size(), "m_x.size()==m_b.size()");
    check(m_x.size() > 2, "m_x.size()>2");
}

void cubic_spline::compute_cubic_coefficients() {
    check_fitted();
    const std::size_t n = m_x.size();
    const auto &x = m_x, &y = m_y, &b = m_b;
    m_c.resize(n);
    m_d.resize(n);
    // Each piece takes the values y[i], y[i+1] and the slopes b[i], b[i+1] at its ends.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double h = x[i + 1] - x[i];
        m_c[i] = (3.0 * (y[i + 1] - y[i]) / h - (2.0 * b[i] + b[i + 1])) / h;
        m_d[i] = ((b[i + 1] - b[i]) / (3.0 * h) - two_thirds * m_c[i]) / h;
    }
    m_c_left = m_left_boundary == BOUNDARY_FIRST_DERIVATIVE ? 0.0 : m_c[0];
}

void cubic_spline::enforce_monotonic() {
    check_fitted();
    const std::size_t n = m_x.size();
    const auto &x = m_x, &y = m_y;
    auto& b = m_b;
    bool changed = false;

    // A knot inside a rising or falling run must not slope against it; an end
    // knot stands in for its missing neighbour.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t ia = i == 0 ? 0 : i - 1;
        const std::size_t ib = std::min(i + 1, n - 1);
        if ((y[ia] <= y[i] && y[i] <= y[ib] && b[i] < 0.0) || (y[ia] >= y[i] && y[i] >= y[ib] && b[i] > 0.0)) {
            b[i] = 0.0;
            changed = true;
        }
    }

    // Flat intervals get flat ends; elsewhere the slope pair is pulled inside the
    // circle of radius 3 (in units of the interval's mean slope).
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double avg = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
        if (avg == 0.0) {
            if (!(b[i] == 0.0 && b[i + 1] == 0.0)) {
                b[i] = 0.0;
                b[i + 1] = 0.0;
                changed = true;
            }
        } else if ((b[i] >= 0.0 && b[i + 1] >= 0.0 && avg > 0.0) || (b[i] <= 0.0 && b[i + 1] <= 0.0 && avg < 0.0)) {
            const double ratio = std::sqrt(b[i] * b[i] + b[i + 1] * b[i + 1]) / std::fabs(avg);
            if (ratio > 3.0) {
                b[i] = b[i] * (3.0 / ratio);
                b[i + 1] = b[i + 1] * (3.0 / ratio);
                changed = true;
            }
        }
    }

    if (changed) {
        compute_cubic_coefficients();
    }
}

unsigned cubic_spline::find_interval(double t) const {
    const auto first_above = std::upper_bound(m_x.begin(), m_x.end(), t);
    const auto index = first_above - m_x.begin() - 1;
    return index < 0 ? 0U : static_cast<unsigned>(index);
}

double cubic_spline::evaluate(double t) const {
    check_fitted();
    const std::size_t n = m_x.size();
    const std::size_t i = find_interval(t);
    const double h = t - m_x[i];
    if (t < m_x[0]) {
        return (m_c_left * h + m_b[0]) * h + m_y[0];
    }
    if (t > m_x[n - 1]) {
        return (m_c[n - 1] * h + m_b[n - 1]) * h + m_y[n - 1];
    }
    return ((m_d[i] * h + m_c[i]) * h + m_b[i]) * h + m_y[i];
}

void cubic_spline::evaluate_range(int first, int count, float* out) const {
    check_fitted();
    const std::size_t n = m_x.size();
    int k = 0;
    auto point = [first](int j) { return static_cast<double>(first + j); };
    for (; k < count && point(k) < m_x[0]; ++k) {
        const double h = point(k) - m_x[0];
        out[k] = static_cast<float>((m_c_left * h + m_b[0]) * h + m_y[0]);
    }
    // Piece i takes the points below knot i + 1; the last knot's piece only the knot itself.
    for (std::size_t i = k < count ? find_interval(point(k)) : n; i < n && k < count; ++i) {
        int end = k;
        if (i + 1 < n) {
            while (end < count && point(end) < m_x[i + 1]) ++end;
        } else {
            while (end < count && point(end) <= m_x[i]) ++end;
        }
        const double x = m_x[i], y = m_y[i], b = m_b[i], c = m_c[i], d = m_d[i];
        for (; k < end; ++k) {
            const double h = point(k) - x;
            out[k] = static_cast<float>(((d * h + c) * h + b) * h + y);
        }
    }
    for (; k < count; ++k) {
        const double h = point(k) - m_x[n - 1];
        out[k] = static_cast<float>((m_c[n - 1] * h + m_b[n - 1]) * h + m_y[n - 1]);
    }
}
