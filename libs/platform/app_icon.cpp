#include "platform/app_icon.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/png_writer.hpp"

namespace vantrel::platform {

namespace {

// Logo geometry in its 256 x 256 view box, the same figures as the check
// page's SVG.
constexpr float kSquareMin = 28.0f;
constexpr float kSquareMax = 228.0f;
constexpr float kSquareRadius = 56.0f;
constexpr float kCentre = 128.0f;
// The arc "M72 160 A72 72 0 0 1 184 160": radius 72 through both ends, the
// short way round above the chord, so its centre lies below the chord.
constexpr float kArcRadius = 72.0f;
constexpr float kArcHalfWidth = 3.0f;
constexpr float kArcOpacity = 0.9f;
constexpr float kArcLeftX = 72.0f;
constexpr float kArcRightX = 184.0f;
constexpr float kArcChordY = 160.0f;
// The ring: radius 18, stroke 10.
constexpr float kRingInner = 13.0f;
constexpr float kRingOuter = 23.0f;
// The eye spans 64..192 across and 92..164 down. Each quarter is the cubic
// from (64,128) over (88,104) and (108,92) to (128,92), mirrored.
constexpr float kEyeHalfWidth = 64.0f;
constexpr float kEyeHalfHeight = 36.0f;

constexpr int kSamplesPerSide = 4;

struct Colour {
  float r, g, b;
};
constexpr Colour kBlue{0.0f, 112.0f / 255.0f, 1.0f};  // #0070FF
constexpr Colour kWhite{1.0f, 1.0f, 1.0f};

// A premultiplied pixel value.
struct Paint {
  float r = 0, g = 0, b = 0, a = 0;
  void over(const Colour& c, float alpha) {
    const float keep = 1.0f - alpha;
    r = c.r * alpha + r * keep;
    g = c.g * alpha + g * keep;
    b = c.b * alpha + b * keep;
    a = alpha + a * keep;
  }
};

// Half the eye's height at each distance from its tip, sampled finely along
// the cubic (its x grows monotonically with t) and read with interpolation.
class EyeProfile {
 public:
  EyeProfile() {
    constexpr Point p0{64, 128}, p1{88, 104}, p2{108, 92}, p3{128, 92};
    for (std::size_t i = 0; i < kSteps; ++i) {
      const float x = 64.0f + kEyeHalfWidth * static_cast<float>(i) / static_cast<float>(kSteps - 1);
      // x(t) is increasing: bisect for the t that reaches x.
      float lo = 0, hi = 1;
      for (int k = 0; k < 40; ++k) {
        const float mid = (lo + hi) / 2;
        (bezier(p0.x, p1.x, p2.x, p3.x, mid) < x ? lo : hi) = mid;
      }
      half_height_[i] = kCentre - bezier(p0.y, p1.y, p2.y, p3.y, (lo + hi) / 2);
    }
  }

  // Half height at `from_tip` (0 at the tip, 64 in the middle).
  float half_height(float from_tip) const {
    const float pos = std::clamp(from_tip / kEyeHalfWidth, 0.0f, 1.0f) * static_cast<float>(kSteps - 1);
    const auto i = std::min(static_cast<std::size_t>(pos), kSteps - 2);
    const float f = pos - static_cast<float>(i);
    return half_height_[i] + (half_height_[i + 1] - half_height_[i]) * f;
  }

 private:
  struct Point {
    float x, y;
  };
  static constexpr std::size_t kSteps = 257;

  static float bezier(float a, float b, float c, float d, float t) {
    const float u = 1.0f - t;
    return u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
  }

  std::array<float, kSteps> half_height_{};
};

struct Logo {
  EyeProfile eye;
  static constexpr float kHalfChord = (kArcRightX - kArcLeftX) / 2;
  float arc_centre_y = kArcChordY + std::sqrt(kArcRadius * kArcRadius - kHalfChord * kHalfChord);
  // Points whose direction from the centre is steeper upwards than this lie
  // under the drawn part of the circle.
  float arc_min_rise = (arc_centre_y - kArcChordY) / kArcRadius;

  static bool in_square(float x, float y) {
    if (x < kSquareMin || x > kSquareMax || y < kSquareMin || y > kSquareMax) return false;
    constexpr float inner = (kSquareMax - kSquareMin) / 2 - kSquareRadius;
    const float dx = std::max(std::abs(x - kCentre) - inner, 0.0f);
    const float dy = std::max(std::abs(y - kCentre) - inner, 0.0f);
    return dx * dx + dy * dy <= kSquareRadius * kSquareRadius;
  }

  bool on_arc(float x, float y) const {
    // Most points lie outside the arc's bounds: skip the square root there.
    if (x < kArcLeftX - kArcHalfWidth || x > kArcRightX + kArcHalfWidth) return false;
    if (y > kArcChordY + kArcHalfWidth || y < arc_centre_y - kArcRadius - kArcHalfWidth) return false;
    const float dx = x - kCentre;
    const float dy = y - arc_centre_y;
    const float d = std::sqrt(dx * dx + dy * dy);
    if (-dy >= arc_min_rise * d) return std::abs(d - kArcRadius) <= kArcHalfWidth;
    // Round caps at both ends.
    const auto near_end = [&](float ex) {
      const float ux = x - ex, uy = y - kArcChordY;
      return ux * ux + uy * uy <= kArcHalfWidth * kArcHalfWidth;
    };
    return near_end(kArcLeftX) || near_end(kArcRightX);
  }

  bool in_eye(float x, float y) const {
    const float from_tip = kEyeHalfWidth - std::abs(x - kCentre);
    if (from_tip < 0 || std::abs(y - kCentre) > kEyeHalfHeight) return false;
    return std::abs(y - kCentre) <= eye.half_height(from_tip);
  }

  static bool on_ring(float x, float y) {
    const float d2 = (x - kCentre) * (x - kCentre) + (y - kCentre) * (y - kCentre);
    return d2 >= kRingInner * kRingInner && d2 <= kRingOuter * kRingOuter;
  }

  // Whether every point of the square box around (x, y) with half side
  // `half` lies on the same side of every layer's outline, so that one sample
  // stands for the whole pixel. Conservative: a box it cannot prove uniform
  // is sampled in full.
  bool uniform(float x, float y, float half) const {
    constexpr float kSlack = 1e-3f;
    const float reach = half * 1.41421356f + kSlack;  // centre to corner
    const auto clear_of = [reach](float signed_distance) { return std::abs(signed_distance) > reach; };

    // Rounded square: exact signed distance.
    constexpr float inner = (kSquareMax - kSquareMin) / 2 - kSquareRadius;
    const float qx = std::abs(x - kCentre) - inner;
    const float qy = std::abs(y - kCentre) - inner;
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    if (!clear_of(std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - kSquareRadius)) return false;

    // Ring: distance from the circle of radius 18, less half the stroke.
    const float dc = std::sqrt((x - kCentre) * (x - kCentre) + (y - kCentre) * (y - kCentre));
    if (!clear_of(std::abs(dc - (kRingInner + kRingOuter) / 2) - (kRingOuter - kRingInner) / 2)) return false;

    // Arc: distance from the drawn part of the circle (an end point when the
    // radial projection misses it), less half the stroke.
    const float ax = x - kCentre, ay = y - arc_centre_y;
    const float da = std::sqrt(ax * ax + ay * ay);
    float to_arc = 0;
    if (-ay >= arc_min_rise * da) {
      to_arc = std::abs(da - kArcRadius);
    } else {
      const float lx = x - kArcLeftX, rx = x - kArcRightX, cy = y - kArcChordY;
      to_arc = std::sqrt(std::min(lx * lx, rx * rx) + cy * cy);
    }
    if (!clear_of(to_arc - kArcHalfWidth)) return false;

    // Eye: its half height grows from the tips to the middle, so the box's
    // extremes decide.
    const float x0 = x - half, x1 = x + half;
    const float tip_min = kEyeHalfWidth - std::max(std::abs(x0 - kCentre), std::abs(x1 - kCentre));
    const float tip_max = kEyeHalfWidth - ((x0 <= kCentre && x1 >= kCentre) ? 0.0f
                                           : std::min(std::abs(x0 - kCentre), std::abs(x1 - kCentre)));
    const float y_far = std::abs(y - kCentre) + half;
    const float y_near = std::max(std::abs(y - kCentre) - half, 0.0f);
    const bool all_in = tip_min >= 0 && y_far <= kEyeHalfHeight && y_far < eye.half_height(tip_min) - kSlack;
    const bool all_out = tip_max < 0 || y_near > kEyeHalfHeight || y_near > eye.half_height(tip_max) + kSlack;
    return all_in || all_out;
  }

  // The logo's layers painted in order at one point.
  Paint at(float x, float y) const {
    Paint p;
    // Every other layer lies inside the square.
    if (!in_square(x, y)) return p;
    p.over(kBlue, 1.0f);
    if (on_arc(x, y)) p.over(kWhite, kArcOpacity);
    if (in_eye(x, y)) p.over(kWhite, 1.0f);
    if (on_ring(x, y)) p.over(kBlue, 1.0f);
    return p;
  }
};

const Logo& logo() {
  static const Logo instance;
  return instance;
}

// Rounds to the nearest byte value (no library call: this runs per pixel).
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t mask_row_bytes(std::uint32_t size) { return (size + 31) / 32 * 4; }

// A 32-bit icon bitmap: BITMAPINFOHEADER (height doubled for the mask), the
// BGRA rows bottom-up, then the 1-bit AND mask, bottom-up too, rows padded to
// 32 bits, set where the pixel is fully transparent.
std::string bmp_entry(std::uint32_t size, std::span<const std::uint8_t> rgba) {
  const std::uint32_t colour_bytes = size * size * 4;
  const std::uint32_t mask_bytes = mask_row_bytes(size) * size;
  std::string out;
  out.reserve(40 + colour_bytes + mask_bytes);
  put_u32(out, 40);                          // biSize
  put_u32(out, size);                        // biWidth
  put_u32(out, size * 2);                    // biHeight: colour and mask
  put_u16(out, 1);                           // biPlanes
  put_u16(out, 32);                          // biBitCount
  put_u32(out, 0);                           // biCompression: BI_RGB
  put_u32(out, colour_bytes + mask_bytes);   // biSizeImage
  put_u32(out, 0);                           // biXPelsPerMeter
  put_u32(out, 0);                           // biYPelsPerMeter
  put_u32(out, 0);                           // biClrUsed
  put_u32(out, 0);                           // biClrImportant
  for (std::uint32_t row = size; row-- > 0;) {
    const std::uint8_t* px = rgba.data() + std::size_t{row} * size * 4;
    for (std::uint32_t x = 0; x < size; ++x, px += 4) {
      out.push_back(static_cast<char>(px[2]));
      out.push_back(static_cast<char>(px[1]));
      out.push_back(static_cast<char>(px[0]));
      out.push_back(static_cast<char>(px[3]));
    }
  }
  for (std::uint32_t row = size; row-- > 0;) {
    std::string bits(mask_row_bytes(size), '\0');
    const std::uint8_t* px = rgba.data() + std::size_t{row} * size * 4;
    for (std::uint32_t x = 0; x < size; ++x) {
      if (px[x * 4 + 3] == 0) bits[x / 8] = static_cast<char>(bits[x / 8] | (0x80 >> (x % 8)));
    }
    out += bits;
  }
  return out;
}

utils::Result<std::string> build_ico() {
  std::vector<std::string> images;
  images.reserve(kAppIconSizes.size());
  for (const std::uint32_t size : kAppIconSizes) {
    const auto rgba = render_app_icon(size);
    if (size >= 256) {
      auto png = encode_png_rgba(size, size, rgba);
      if (!png) return utils::fail(png.error());
      images.push_back(std::move(*png));
    } else {
      images.push_back(bmp_entry(size, rgba));
    }
  }

  constexpr std::uint32_t kDirBytes = 6;
  constexpr std::uint32_t kEntryBytes = 16;
  std::uint32_t offset = kDirBytes + kEntryBytes * static_cast<std::uint32_t>(images.size());
  std::size_t total = offset;
  for (const auto& image : images) total += image.size();

  std::string out;
  out.reserve(total);
  put_u16(out, 0);  // reserved
  put_u16(out, 1);  // type: icon
  put_u16(out, static_cast<std::uint16_t>(images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::uint32_t size = kAppIconSizes[i];
    const auto side = static_cast<char>(size >= 256 ? 0 : size);  // 0 stands for 256
    out.push_back(side);
    out.push_back(side);
    out.push_back(0);  // no palette
    out.push_back(0);  // reserved
    put_u16(out, 1);   // planes
    put_u16(out, 32);  // bits per pixel
    put_u32(out, static_cast<std::uint32_t>(images[i].size()));
    put_u32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) out += image;
  return out;
}

}  // namespace

std::vector<std::uint8_t> render_app_icon(std::uint32_t size) {
  std::vector<std::uint8_t> rgba(std::size_t{size} * size * 4);
  if (size == 0) return rgba;
  const Logo& art = logo();
  const float scale = 256.0f / static_cast<float>(size);
  constexpr float kWeight = 1.0f / (kSamplesPerSide * kSamplesPerSide);
  std::uint8_t* out = rgba.data();
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t px = 0; px < size; ++px, out += 4) {
      Paint sum;
      const float cx = (static_cast<float>(px) + 0.5f) * scale;
      const float cy = (static_cast<float>(py) + 0.5f) * scale;
      if (art.uniform(cx, cy, scale / 2)) {
        const Paint p = art.at(cx, cy);
        if (p.a <= 0.0f) continue;
        out[0] = to_byte(p.r / p.a);
        out[1] = to_byte(p.g / p.a);
        out[2] = to_byte(p.b / p.a);
        out[3] = to_byte(p.a);
        continue;
      }
      // On an outline: the average of a regular grid of samples in the pixel.
      for (int sy = 0; sy < kSamplesPerSide; ++sy) {
        const float y = (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamplesPerSide) * scale;
        for (int sx = 0; sx < kSamplesPerSide; ++sx) {
          const float x = (static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamplesPerSide) * scale;
          const Paint p = art.at(x, y);
          sum.r += p.r;
          sum.g += p.g;
          sum.b += p.b;
          sum.a += p.a;
        }
      }
      const float alpha = sum.a * kWeight;
      if (alpha <= 0.0f) continue;  // stays transparent black
      // Back to straight alpha.
      out[0] = to_byte(sum.r / sum.a);
      out[1] = to_byte(sum.g / sum.a);
      out[2] = to_byte(sum.b / sum.a);
      out[3] = to_byte(alpha);
    }
  }
  return rgba;
}

const utils::Result<std::string>& app_icon_ico() {
  static const utils::Result<std::string> ico = build_ico();
  return ico;
}

}  // namespace vantrel::platform
