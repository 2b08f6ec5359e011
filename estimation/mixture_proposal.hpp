#pragma once
// A proposal that does not depend on the chain's point: a mixture of
// multivariate Student t densities (5 degrees of freedom) whose centres and
// shapes are those of a gaussian mixture fitted by EM to points of the
// posterior, plus one broad component over all the points so that no region
// the points missed has a proposal density near zero. A curved or bounded
// posterior is covered by several local shapes, and the t tails are heavier
// than the fitted ones, which keeps an independence sampler from sticking.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "estimation/adaptive_metropolis.hpp"
#include "estimation/prior.hpp"

namespace calib {

class MixtureProposal {
public:
    static constexpr double freedom = 5.0;
    static constexpr double broad_weight = 0.1;

    bool ready() const { return !components_.empty(); }

    // Fits the mixture to weighted points (n × d; weights of mean 1); the
    // number of components (1, 2, 4 or 8, no more than the points support)
    // is the one of least BIC. False, and the old mixture kept, when no fit
    // succeeds.
    bool fit(const std::vector<std::vector<double>>& points, const std::vector<double>& weights,
             SamplerRandom& random) {
        if (points.empty()) return false;
        const std::size_t d = points.front().size(), n = points.size();
        std::vector<Component> best;
        double best_bic = std::numeric_limits<double>::infinity();
        for (std::size_t k : {1, 2, 4, 8}) {
            if (n < 20 * k * (d + 1)) break;
            std::vector<Component> fitted;
            double log_likelihood = 0.0;
            if (!expectation_maximisation(points, weights, k, random, fitted, log_likelihood)) continue;
            const double free = static_cast<double>(fitted.size()) * (1.0 + d + d * (d + 1) / 2.0) - 1.0;
            const double bic = -2.0 * log_likelihood + free * std::log(static_cast<double>(n));
            if (bic < best_bic) {
                best_bic = bic;
                best = std::move(fitted);
            }
        }
        Component broad;
        if (best.empty() || !moments(points, std::vector<double>(n, 1.0), broad)) return false;
        for (Component& c : best) c.weight *= 1.0 - broad_weight;
        broad.weight = broad_weight;
        for (double& v : broad.covariance) v *= 4.0;  // twice the spread
        if (!broad.factorise()) return false;
        best.push_back(std::move(broad));
        components_ = std::move(best);
        return true;
    }

    // A gaussian step from x shaped like one component, chosen by weight
    // whatever x is: a mixture of symmetric steps, so no Hastings term. In
    // a thin curved region a local component's shape fits far better than
    // the covariance of the whole posterior.
    std::vector<double> local_step(const std::vector<double>& x, SamplerRandom& random) const {
        const Component& c = components_[pick(random)];
        const std::size_t d = c.mean.size();
        const double scale = 2.38 / std::sqrt(static_cast<double>(d));
        std::vector<double> z(d), y(x);
        for (double& v : z) v = random.normal();
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j <= i; ++j) y[i] += scale * c.factor[i * d + j] * z[j];
        return y;
    }

    std::vector<double> draw(SamplerRandom& random) const {
        const Component& c = components_[pick(random)];
        const std::size_t d = c.mean.size();
        const double scale = std::sqrt(freedom / (2.0 * random.gamma(freedom / 2.0)));  // χ²_ν = 2 Γ(ν/2)
        std::vector<double> z(d), x(c.mean);
        for (double& v : z) v = random.normal();
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j <= i; ++j) x[i] += scale * c.factor[i * d + j] * z[j];
        return x;
    }

    double log_density(const std::vector<double>& x) const {
        std::vector<double> terms, z;
        for (const Component& c : components_) terms.push_back(std::log(c.weight) + c.log_t(x, z));
        return log_sum_exp(terms);
    }

private:
    struct Component {
        double weight = 1.0;
        std::vector<double> mean, covariance, factor;
        double log_determinant = 0.0;

        bool factorise() {
            const std::size_t d = mean.size();
            if (!cholesky(covariance, d, factor)) return false;
            log_determinant = 0.0;
            for (std::size_t i = 0; i < d; ++i) log_determinant += 2.0 * std::log(factor[i * d + i]);
            return true;
        }
        // The squared Mahalanobis distance of x, by forward substitution
        // (z: scratch of d values).
        double distance(const std::vector<double>& x, std::vector<double>& z) const {
            const std::size_t d = mean.size();
            z.resize(d);
            double sum = 0.0;
            for (std::size_t i = 0; i < d; ++i) {
                double s = x[i] - mean[i];
                for (std::size_t j = 0; j < i; ++j) s -= factor[i * d + j] * z[j];
                z[i] = s / factor[i * d + i];
                sum += z[i] * z[i];
            }
            return sum;
        }
        double log_gaussian(const std::vector<double>& x, std::vector<double>& z) const {
            const double d = static_cast<double>(mean.size());
            return -0.5 * (d * std::log(2.0 * M_PI) + log_determinant + distance(x, z));
        }
        double log_t(const std::vector<double>& x, std::vector<double>& z) const {
            const double d = static_cast<double>(mean.size()), nu = freedom;
            return std::lgamma(0.5 * (nu + d)) - std::lgamma(0.5 * nu) - 0.5 * d * std::log(nu * M_PI) -
                   0.5 * log_determinant - 0.5 * (nu + d) * std::log1p(distance(x, z) / nu);
        }
    };

    std::vector<Component> components_;

    std::size_t pick(SamplerRandom& random) const {
        double u = random.uniform();
        std::size_t k = 0;
        while (k + 1 < components_.size() && u >= components_[k].weight) u -= components_[k++].weight;
        return k;
    }

    static double log_sum_exp(const std::vector<double>& terms) {
        const double top = *std::max_element(terms.begin(), terms.end());
        if (!std::isfinite(top)) return top;
        double sum = 0.0;
        for (double t : terms) sum += std::exp(t - top);
        return top + std::log(sum);
    }

    // The weighted mean and covariance of the points, with a small ridge.
    static bool moments(const std::vector<std::vector<double>>& points, const std::vector<double>& weights,
                        Component& c) {
        const std::size_t d = points.front().size();
        double total = 0.0;
        c.mean.assign(d, 0.0);
        c.covariance.assign(d * d, 0.0);
        for (std::size_t p = 0; p < points.size(); ++p) {
            total += weights[p];
            for (std::size_t i = 0; i < d; ++i) c.mean[i] += weights[p] * points[p][i];
        }
        if (!(total > static_cast<double>(d) + 1.0)) return false;
        for (double& v : c.mean) v /= total;
        for (std::size_t p = 0; p < points.size(); ++p)
            for (std::size_t i = 0; i < d; ++i)
                for (std::size_t j = 0; j <= i; ++j)
                    c.covariance[i * d + j] += weights[p] * (points[p][i] - c.mean[i]) * (points[p][j] - c.mean[j]);
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j <= i; ++j) c.covariance[j * d + i] = c.covariance[i * d + j] /= total;
        for (std::size_t i = 0; i < d; ++i) c.covariance[i * d + i] *= 1.0 + 1e-9;
        return c.factorise();
    }

    // Centres by k-means++ seeding, then EM; false when a component
    // collapses (fewer points than dimensions, a singular covariance).
    static bool expectation_maximisation(const std::vector<std::vector<double>>& points,
                                         const std::vector<double>& weights, std::size_t k, SamplerRandom& random,
                                         std::vector<Component>& out, double& log_likelihood) {
        const std::size_t n = points.size();
        std::vector<std::vector<double>> responsibility(k, std::vector<double>(n, 0.0));
        const std::vector<double> scale = spreads(points);
        const std::vector<std::size_t> centres = seeds(points, k, scale, random);
        for (std::size_t p = 0; p < n; ++p) responsibility[nearest(points, centres, scale, p)][p] = weights[p];
        double previous = -std::numeric_limits<double>::infinity();
        for (int iteration = 0; iteration < 200; ++iteration) {
            out.assign(k, Component{});
            for (std::size_t j = 0; j < k; ++j) {
                if (!moments(points, responsibility[j], out[j])) return false;
                double w = 0.0;
                for (double r : responsibility[j]) w += r;
                out[j].weight = w / static_cast<double>(n);
            }
            log_likelihood = 0.0;
            std::vector<double> terms(k), z;
            for (std::size_t p = 0; p < n; ++p) {
                for (std::size_t j = 0; j < k; ++j) terms[j] = std::log(out[j].weight) + out[j].log_gaussian(points[p], z);
                const double total = log_sum_exp(terms);
                log_likelihood += weights[p] * total;
                for (std::size_t j = 0; j < k; ++j) responsibility[j][p] = weights[p] * std::exp(terms[j] - total);
            }
            if (log_likelihood - previous < 1e-6 * std::abs(log_likelihood)) break;
            previous = log_likelihood;
        }
        return std::isfinite(log_likelihood);
    }

    // Each coordinate's standard deviation, so that distances weigh every
    // parameter alike whatever its units.
    static std::vector<double> spreads(const std::vector<std::vector<double>>& points) {
        Component all;
        std::vector<double> s(points.front().size(), 1.0);
        if (!moments(points, std::vector<double>(points.size(), 1.0), all)) return s;
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sqrt(all.covariance[i * s.size() + i]);
        return s;
    }

    static std::vector<std::size_t> seeds(const std::vector<std::vector<double>>& points, std::size_t k,
                                          const std::vector<double>& scale, SamplerRandom& random) {
        std::vector<std::size_t> chosen{random.index(points.size())};
        std::vector<double> far(points.size(), std::numeric_limits<double>::infinity());
        while (chosen.size() < k) {
            double total = 0.0;
            for (std::size_t p = 0; p < points.size(); ++p) {
                far[p] = std::min(far[p], squared(points[p], points[chosen.back()], scale));
                total += far[p];
            }
            double u = random.uniform() * total;
            std::size_t p = 0;
            while (p + 1 < points.size() && u >= far[p]) u -= far[p++];
            chosen.push_back(p);
        }
        return chosen;
    }

    static std::size_t nearest(const std::vector<std::vector<double>>& points, const std::vector<std::size_t>& centres,
                               const std::vector<double>& scale, std::size_t p) {
        std::size_t best = 0;
        for (std::size_t j = 1; j < centres.size(); ++j)
            if (squared(points[p], points[centres[j]], scale) < squared(points[p], points[centres[best]], scale))
                best = j;
        return best;
    }

    static double squared(const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& scale) {
        double s = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]) / (scale[i] * scale[i]);
        return s;
    }
};

}  // namespace calib
