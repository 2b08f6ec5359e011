#pragma once
// A proposal that does not depend on the chain's point: a mixture of
// multivariate Student t densities (5 degrees of freedom) whose centres and
// shapes are those of a gaussian mixture fitted by EM to points of the
// posterior, plus one broad component over all the points so that no region
// the points missed has a proposal density near zero. A curved or bounded
// posterior is covered by several local shapes, and the t tails are heavier
// than the fitted ones, which keeps an independence sampler from sticking.
#include <algorithm>
#include <array>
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

    // A gaussian step from x shaped like one component, the component chosen
    // by its responsibility for x and the step's scale from a few (the full
    // 2.38/√d and smaller ones, for a thin arm where the full one is always
    // refused). The proposal depends on x, so its density (local_log_density)
    // enters the acceptance ratio.
    std::vector<double> local_step(const std::vector<double>& x, SamplerRandom& random) const {
        const std::vector<double> r = responsibilities(x);
        const Component& c = components_[walk(r.size(), random.uniform(), [&](std::size_t j) { return r[j]; })];
        const std::size_t d = c.mean.size();
        const double scale = step_scales[random.index(step_scales.size())] * 2.38 / std::sqrt(static_cast<double>(d));
        std::vector<double> z(d), y(x);
        for (double& v : z) v = random.normal();
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t q = 0; q <= i; ++q) y[i] += scale * c.factor[i * d + q] * z[q];
        return y;
    }

    // log q(to | from) of local_step.
    double local_log_density(const std::vector<double>& from, const std::vector<double>& to) const {
        const std::vector<double> r = responsibilities(from);
        const double d = static_cast<double>(from.size());
        std::vector<double> terms, e(from.size()), z;
        for (std::size_t j = 0; j < components_.size(); ++j) {
            if (!(r[j] > 0.0)) continue;
            const Component& c = components_[j];
            for (std::size_t i = 0; i < e.size(); ++i) e[i] = to[i] - from[i] + c.mean[i];  // distance of to − from
            const double m = c.distance(e, z);
            for (double f : step_scales) {
                const double s = f * 2.38 / std::sqrt(d);
                terms.push_back(std::log(r[j] / static_cast<double>(step_scales.size())) -
                                0.5 * (d * std::log(2.0 * M_PI * s * s) + c.log_determinant + m / (s * s)));
            }
        }
        return log_sum_exp(terms);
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
    static constexpr std::array<double, 3> step_scales{1.0, 0.4, 0.15};

    // Each component's share of the mixture's density at x.
    std::vector<double> responsibilities(const std::vector<double>& x) const {
        std::vector<double> terms, z;
        for (const Component& c : components_) terms.push_back(std::log(c.weight) + c.log_t(x, z));
        const double total = log_sum_exp(terms);
        for (double& t : terms) t = std::isfinite(total) ? std::exp(t - total) : 1.0 / static_cast<double>(terms.size());
        return terms;
    }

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
        return walk(components_.size(), random.uniform(), [&](std::size_t k) { return components_[k].weight; });
    }

    // The index at which u in [0, 1) falls among count shares (the last
    // takes what rounding leaves).
    template <class Share>
    static std::size_t walk(std::size_t count, double u, Share share) {
        std::size_t k = 0;
        while (k + 1 < count && u >= share(k)) u -= share(k++);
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
        std::vector<double> flat;
        for (const auto& p : points) flat.insert(flat.end(), p.begin(), p.end());
        return moments(flat, d, weights.data(), c);
    }

    // The same over flat points (n × d, row-major).
    static bool moments(const std::vector<double>& flat, std::size_t d, const double* weights, Component& c) {
        const std::size_t n = flat.size() / d;
        double total = 0.0;
        c.mean.assign(d, 0.0);
        c.covariance.assign(d * d, 0.0);
        for (std::size_t p = 0; p < n; ++p) {
            total += weights[p];
            for (std::size_t i = 0; i < d; ++i) c.mean[i] += weights[p] * flat[p * d + i];
        }
        if (!(total > static_cast<double>(d) + 1.0)) return false;
        for (double& v : c.mean) v /= total;
        std::vector<double> e(d);
        for (std::size_t p = 0; p < n; ++p) {
            if (weights[p] == 0.0) continue;
            for (std::size_t i = 0; i < d; ++i) e[i] = flat[p * d + i] - c.mean[i];
            for (std::size_t i = 0; i < d; ++i)
                for (std::size_t j = 0; j <= i; ++j) c.covariance[i * d + j] += weights[p] * e[i] * e[j];
        }
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j <= i; ++j) c.covariance[j * d + i] = c.covariance[i * d + j] /= total;
        for (std::size_t i = 0; i < d; ++i) c.covariance[i * d + i] *= 1.0 + 1e-9;
        return c.factorise();
    }

    // Centres by k-means++ seeding, then EM on the points standardised
    // coordinate by coordinate, so that the stopping rule (a gain below
    // 1e-4 nats a point, or 100 iterations) means the same whatever the parameters' units;
    // the components are mapped back at the end. False when a component
    // collapses (fewer points than dimensions, a singular covariance).
    static bool expectation_maximisation(const std::vector<std::vector<double>>& points,
                                         const std::vector<double>& weights, std::size_t k, SamplerRandom& random,
                                         std::vector<Component>& out, double& log_likelihood) {
        const std::size_t n = points.size(), d = points.front().size();
        Component all;
        if (!moments(points, std::vector<double>(n, 1.0), all)) return false;
        std::vector<double> centre = all.mean, scale(d), flat(n * d);
        for (std::size_t i = 0; i < d; ++i) scale[i] = std::sqrt(all.covariance[i * d + i]);
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t i = 0; i < d; ++i) flat[p * d + i] = (points[p][i] - centre[i]) / scale[i];
        const std::vector<std::size_t> centres = seeds(flat, d, k, random);
        std::vector<double> responsibility(k * n, 0.0);
        for (std::size_t p = 0; p < n; ++p) responsibility[nearest(flat, d, centres, p) * n + p] = weights[p];
        double total = 0.0;
        for (double w : weights) total += w;
        double previous = -std::numeric_limits<double>::infinity();
        std::vector<double> offset(k);
        for (int iteration = 0; iteration < 100; ++iteration) {
            out.assign(k, Component{});
            for (std::size_t j = 0; j < k; ++j) {
                if (!moments(flat, d, responsibility.data() + j * n, out[j])) return false;
                double w = 0.0;
                for (std::size_t p = 0; p < n; ++p) w += responsibility[j * n + p];
                out[j].weight = w / total;
                offset[j] = std::log(out[j].weight) - 0.5 * (static_cast<double>(d) * std::log(2.0 * M_PI) +
                                                           out[j].log_determinant);
            }
            log_likelihood = expectation(flat, d, weights, out, offset, responsibility);
            if (log_likelihood - previous < 1e-4 * total) break;
            previous = log_likelihood;
        }
        if (!std::isfinite(log_likelihood)) return false;
        // Back to the parameters: x = centre + scale · u.
        double log_scale = 0.0;
        for (double s : scale) log_scale += std::log(s);
        for (Component& c : out) {
            for (std::size_t i = 0; i < d; ++i) {
                c.mean[i] = centre[i] + scale[i] * c.mean[i];
                for (std::size_t j = 0; j < d; ++j) c.covariance[i * d + j] *= scale[i] * scale[j];
            }
            if (!c.factorise()) return false;
        }
        log_likelihood -= total * log_scale;
        return true;
    }

    // The E step: every point's responsibilities (weighted) and the
    // weighted log-likelihood, through the inverse factors so that the
    // inner loop is a triangular product.
    static double expectation(const std::vector<double>& flat, std::size_t d, const std::vector<double>& weights,
                              const std::vector<Component>& components, const std::vector<double>& offset,
                              std::vector<double>& responsibility) {
        const std::size_t n = flat.size() / d, k = components.size();
        std::vector<double> inverse(k * d * d, 0.0), terms(k), e(d);
        for (std::size_t j = 0; j < k; ++j) {
            const std::vector<double>& l = components[j].factor;
            double* m = inverse.data() + j * d * d;
            for (std::size_t c = 0; c < d; ++c)  // column c of L⁻¹ by forward substitution
                for (std::size_t i = c; i < d; ++i) {
                    double v = i == c ? 1.0 : 0.0;
                    for (std::size_t q = c; q < i; ++q) v -= l[i * d + q] * m[q * d + c];
                    m[i * d + c] = v / l[i * d + i];
                }
        }
        double log_likelihood = 0.0;
        for (std::size_t p = 0; p < n; ++p) {
            const double* x = flat.data() + p * d;
            for (std::size_t j = 0; j < k; ++j) {
                const double* m = inverse.data() + j * d * d;
                const std::vector<double>& mean = components[j].mean;
                for (std::size_t i = 0; i < d; ++i) e[i] = x[i] - mean[i];
                double sum = 0.0;
                for (std::size_t i = 0; i < d; ++i) {
                    double z = 0.0;
                    for (std::size_t q = 0; q <= i; ++q) z += m[i * d + q] * e[q];
                    sum += z * z;
                }
                terms[j] = offset[j] - 0.5 * sum;
            }
            const double total = log_sum_exp(terms);
            log_likelihood += weights[p] * total;
            for (std::size_t j = 0; j < k; ++j) responsibility[j * n + p] = weights[p] * std::exp(terms[j] - total);
        }
        return log_likelihood;
    }

    static std::vector<std::size_t> seeds(const std::vector<double>& flat, std::size_t d, std::size_t k,
                                          SamplerRandom& random) {
        const std::size_t n = flat.size() / d;
        std::vector<std::size_t> chosen{random.index(n)};
        std::vector<double> far(n, std::numeric_limits<double>::infinity());
        while (chosen.size() < k) {
            double total = 0.0;
            for (std::size_t p = 0; p < n; ++p) {
                far[p] = std::min(far[p], squared(flat, d, p, chosen.back()));
                total += far[p];
            }
            double u = random.uniform() * total;
            std::size_t p = 0;
            while (p + 1 < n && u >= far[p]) u -= far[p++];
            chosen.push_back(p);
        }
        return chosen;
    }

    static std::size_t nearest(const std::vector<double>& flat, std::size_t d, const std::vector<std::size_t>& centres,
                               std::size_t p) {
        std::size_t best = 0;
        double closest = squared(flat, d, p, centres[0]);
        for (std::size_t j = 1; j < centres.size(); ++j) {
            const double s = squared(flat, d, p, centres[j]);
            if (s < closest) {
                closest = s;
                best = j;
            }
        }
        return best;
    }

    static double squared(const std::vector<double>& flat, std::size_t d, std::size_t a, std::size_t b) {
        double s = 0.0;
        for (std::size_t i = 0; i < d; ++i) s += (flat[a * d + i] - flat[b * d + i]) * (flat[a * d + i] - flat[b * d + i]);
        return s;
    }
};

}  // namespace calib
