#include "tools/math/stats.h"

#include <cmath>
#include <limits>

namespace tools::math {

namespace {

constexpr int maxIterations = 100000;
constexpr double epsilon = 1e-15;

// ln Γ(a) for a > 0; the reentrant form, as tests may run on several threads.
double logGamma(double a) {
    int sign = 0;
    return ::lgamma_r(a, &sign);
}

// P(a, x) by its power series; converges quickly for x < a + 1.
double gammaPSeries(double a, double x) {
    double term = 1 / a;
    double sum = term;
    for (int n = 1; n < maxIterations; ++n) {
        term *= x / (a + n);
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * epsilon) {
            break;
        }
    }
    return sum * std::exp(-x + a * std::log(x) - logGamma(a));
}

// Q(a, x) by its continued fraction (modified Lentz); converges quickly for x >= a + 1.
double gammaQFraction(double a, double x) {
    constexpr double tiny = std::numeric_limits<double>::min() / epsilon;
    double b = x + 1 - a;
    double c = 1 / tiny;
    double d = 1 / b;
    double h = d;
    for (int i = 1; i < maxIterations; ++i) {
        const double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::fabs(d) < tiny) {
            d = tiny;
        }
        c = b + an / c;
        if (std::fabs(c) < tiny) {
            c = tiny;
        }
        d = 1 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1) < epsilon) {
            break;
        }
    }
    return std::exp(-x + a * std::log(x) - logGamma(a)) * h;
}

}  // namespace

double GammaQ(double a, double x) {
    if (x <= 0) {
        return 1;
    }
    if (x < a + 1) {
        return 1 - gammaPSeries(a, x);
    }
    return gammaQFraction(a, x);
}

double ChiSquareP(double x, double df) {
    return GammaQ(df / 2, x / 2);
}

double NormalTwoSidedP(double z) {
    return std::erfc(std::fabs(z) / std::sqrt(2.0));
}

ChiSquare ChiSquareTest(const std::vector<uint64_t>& observed, const std::vector<double>& prob) {
    double n = 0;
    for (uint64_t o : observed) {
        n += static_cast<double>(o);
    }
    // Merge cells in order until each holds an expectation of at least five; a short remainder
    // joins the last merged cell.
    std::vector<double> obs;
    std::vector<double> exp;
    double o = 0;
    double e = 0;
    for (size_t i = 0; i < observed.size() && i < prob.size(); ++i) {
        o += static_cast<double>(observed[i]);
        e += prob[i] * n;
        if (e >= 5) {
            obs.push_back(o);
            exp.push_back(e);
            o = 0;
            e = 0;
        }
    }
    if (!obs.empty()) {
        obs.back() += o;
        exp.back() += e;
    }
    ChiSquare t;
    if (obs.size() < 2) {
        return t;
    }
    for (size_t i = 0; i < obs.size(); ++i) {
        const double d = obs[i] - exp[i];
        t.Statistic += d * d / exp[i];
    }
    t.Df = static_cast<int64_t>(obs.size()) - 1;
    t.P = ChiSquareP(t.Statistic, static_cast<double>(t.Df));
    // A count in a cell that cannot occur refutes the probabilities whatever the rest shows.
    for (size_t i = 0; i < observed.size() && i < prob.size(); ++i) {
        if (prob[i] <= 0 && observed[i] > 0) {
            t.Statistic = std::numeric_limits<double>::infinity();
            t.P = 0;
        }
    }
    return t;
}

SerialCorrelation SerialCorrelationTest(const std::vector<double>& values) {
    SerialCorrelation s;
    const size_t count = values.size();
    if (count < 4) {
        return s;
    }
    double sum = 0;
    double sumSquares = 0;
    double sumProducts = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += values[i];
        sumSquares += values[i] * values[i];
        sumProducts += values[i] * values[(i + 1) % count];
    }
    const double n = static_cast<double>(count);
    const double denominator = n * sumSquares - sum * sum;
    if (denominator <= 0) {
        // Constant values: as far from independent draws as values can be.
        s.Coefficient = 1;
        s.P = 0;
        return s;
    }
    s.Coefficient = (n * sumProducts - sum * sum) / denominator;
    // Mean and standard deviation of the coefficient for independent values (Knuth, 3.3.2 K).
    const double mean = -1 / (n - 1);
    const double sd = std::sqrt(n * (n - 3) / (n + 1)) / (n - 1);
    s.P = NormalTwoSidedP((s.Coefficient - mean) / sd);
    return s;
}

}  // namespace tools::math
