#pragma once

#include <cstdint>
#include <vector>

// Statistical tests of the report: chi-square goodness of fit and a serial-correlation test, with
// the distribution functions they need.
namespace tools::math {

// The regularized upper incomplete gamma function Q(a, x) = Γ(a, x) / Γ(a), a > 0, x >= 0.
double GammaQ(double a, double x);

// P(X >= x) for a chi-square variable with df degrees of freedom.
double ChiSquareP(double x, double df);

// P(|Z| >= |z|) for a standard normal Z.
double NormalTwoSidedP(double z);

// A chi-square test of observed counts against expected probabilities (one per cell, summing to
// 1). Cells expected fewer than five times are merged with their neighbours in order, so the
// statistic is defensible for sparse cells; a cell of probability 0 is merged likewise, but a
// count in it fails the test outright (infinite statistic, p-value 0).
struct ChiSquare {
    double Statistic = 0;
    int64_t Df = 0;  // merged cells minus one; 0 when too few draws for a test
    double P = 1;    // P(statistic at least this large | the counts follow the probabilities)
};

ChiSquare ChiSquareTest(const std::vector<uint64_t>& observed, const std::vector<double>& prob);

// The serial correlation coefficient of successive values (cyclic, after Knuth) and the two-sided
// p-value of its departure from the mean it has for independent values.
struct SerialCorrelation {
    double Coefficient = 0;
    double P = 1;
};

SerialCorrelation SerialCorrelationTest(const std::vector<double>& values);

}  // namespace tools::math
