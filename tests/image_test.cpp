/*
 * Checks decoding, fitting and area resizing by producing pictures whose pixels are known and
 * comparing what comes back. File tests write into a TempDir and hand the path and an extension to
 * the decoder, and the extension decides which format is expected. Results are compared exactly
 * where nothing is lost, and within a stated tolerance where JPEG, premultiplied alpha or a
 * decoder's own averaging rounds. Pure resize tests build RgbaImage values in memory with answers
 * worked by hand, and the last tests check that two routes to the same picture agree.
 */
#include "image.hpp"

#include <gtest/gtest.h>
#include <webp/mux.h>

#include "error.hpp"
#include "image_fixtures.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

// Builds an opaque picture one pixel high, with the same value in red, green and blue, so that
// reds can stand for the whole pixel.
RgbaImage one_row(std::vector<uint8_t> greys) {
  RgbaImage img;
  img.width = static_cast<uint32_t>(greys.size());
  img.height = 1;
  for (uint8_t g : greys) img.pixels.insert(img.pixels.end(), {g, g, g, 255});
  return img;
}

// Takes the first byte of each four-byte pixel. Widening to int lets the result be compared with
// plain number lists and makes a failed comparison print numbers.
std::vector<int> reds(const RgbaImage& img) {
  std::vector<int> out;
  for (size_t i = 0; i < img.pixels.size(); i += 4) out.push_back(img.pixels[i]);
  return out;
}

TEST(ImageDecode, EveryFormatGivesItsPixelsAndSize) {
  TempDir tmp;
  // The largest values are 6 * 20 and 4 * 30, both 120, so nothing wraps and each pixel has its
  // own colour; a swapped or shifted row or column shows up.
  const PixelFn px = [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(x * 20), static_cast<uint8_t>(y * 30), 77, 255};
  };
  const std::vector<Rgba> palette = {{10, 20, 30, 255}, {200, 100, 50, 255}};
  write_png(tmp / "a.png", 7, 5, px, 3);
  write_png(tmp / "i.png", 7, 5, px, 4, true);
  write_png(tmp / "d.png", 7, 5, px, 4, false, 16);
  write_webp(tmp / "a.webp", 7, 5, px);
  write_tiff(tmp / "a.tif", 7, 5, px);
  write_bmp(tmp / "a.bmp", 7, 5, px);
  write_gif(tmp / "a.gif", 7, 5, 0, 0, 7, 5, palette, [](int x, int) { return x % 2; });
  struct Case {
    const char* file;
    const char* ext;
    uint8_t channels;
    uint8_t depth;
  };
  // The channel and depth columns describe the source, while the decoded pixels are 8-bit RGBA for
  // every case. The opaque WebP counts as three channels although it was written from RGBA, and a
  // paletted GIF counts as four. The capital PNG checks that the extension's case does not matter.
  // JPEG is absent because the exact comparison below would not hold for it.
  for (const Case& c : {Case{"a.png", "png", 3, 8}, Case{"i.png", "PNG", 4, 8}, Case{"d.png", "png", 4, 16},
                        Case{"a.webp", "webp", 3, 8}, Case{"a.tif", "tif", 4, 8}, Case{"a.bmp", "bmp", 3, 8},
                        Case{"a.gif", "gif", 4, 8}}) {
    SCOPED_TRACE(c.file);
    const RgbaImage img = decode_image_file(tmp / c.file, c.ext);
    ASSERT_EQ(img.width, 7u);
    ASSERT_EQ(img.height, 5u);
    EXPECT_EQ(img.source_width, 7u);
    EXPECT_EQ(img.source_height, 5u);
    EXPECT_EQ(img.source_channels, c.channels);
    EXPECT_EQ(img.source_bit_depth, c.depth);
    // A fatal assertion, so that a short buffer ends the test before the loops index into it.
    ASSERT_EQ(img.pixels.size(), 7u * 5 * 4);
    const auto dims = image_dimensions(tmp / c.file, c.ext);
    ASSERT_TRUE(dims);
    EXPECT_EQ(*dims, std::make_pair(7u, 5u));
    for (uint32_t y = 0; y < 5; ++y) {
      for (uint32_t x = 0; x < 7; ++x) {
        const uint8_t* p = &img.pixels[(y * 7 + x) * 4];
        // The GIF was drawn from palette indices x % 2 and not from px, so it needs its own
        // expected colour.
        const Rgba want = std::string(c.ext) == "gif" ? palette[x % 2] : px(x, y);
        ASSERT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{want.r, want.g, want.b, 255}))
            << x << "," << y;
      }
    }
  }
}

TEST(ImageDecode, GreyAndTransparencyLayouts) {
  TempDir tmp;
  write_png(tmp / "g.png", 3, 3, uniform(90, 90, 90), 1);
  write_png(tmp / "ga.png", 3, 3, uniform(90, 90, 90, 10), 2);
  write_jpeg(tmp / "g.jpg", 16, 16, uniform(90, 90, 90), true);
  const RgbaImage g = decode_image_file(tmp / "g.png", "png");
  EXPECT_EQ(g.source_channels, 1);
  EXPECT_EQ(std::vector<int>(g.pixels.begin(), g.pixels.begin() + 4), (std::vector<int>{90, 90, 90, 255}));
  const RgbaImage ga = decode_image_file(tmp / "ga.png", "png");
  EXPECT_EQ(ga.source_channels, 2);
  EXPECT_EQ(ga.pixels[3], 10);
  const RgbaImage gj = decode_image_file(tmp / "g.jpg", "jpg");
  EXPECT_EQ(gj.source_channels, 1);
  // JPEG is lossy, hence the tolerance, but a grey source must still give identical red and blue.
  EXPECT_NEAR(gj.pixels[0], 90, 2);
  EXPECT_EQ(gj.pixels[0], gj.pixels[2]);
}

TEST(ImageDecode, GifFirstFrameSitsOnTransparentCanvas) {
  TempDir tmp;
  const std::vector<Rgba> palette = {{255, 0, 0, 255}, {0, 0, 255, 255}};
  // A 4 x 4 frame at (2, 1) on a 6 x 6 screen; index 1 is transparent; rows interlaced.
  write_gif(
      tmp / "t.gif", 6, 6, 2, 1, 4, 4, palette, [](int x, int) { return x < 2 ? 0 : 1; }, 1, true);
  const RgbaImage img = decode_image_file(tmp / "t.gif", "gif");
  ASSERT_EQ(img.width, 6u);
  ASSERT_EQ(img.height, 6u);
  // Reads a pixel by canvas position. Frame pixel (fx, fy) lies at (fx + 2, fy + 1), so the frame
  // covers columns 2 to 5 and rows 1 to 4.
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &img.pixels[(y * 6 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // Outside the frame the canvas must be transparent black, not a palette colour.
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(at(2, 1), (std::vector<int>{255, 0, 0, 255}));
  // Frame pixel (1, 3), in the last row, which is stored in the final interlace pass.
  EXPECT_EQ(at(3, 4), (std::vector<int>{255, 0, 0, 255}));
  // Inside the frame, at its column 2, where index 1 is the transparent one.
  EXPECT_EQ(at(4, 2)[3], 0);
  // Row 5 lies just below the frame.
  EXPECT_EQ(at(2, 5)[3], 0);
}

// An animated WebP of lossless frames, each shown for 100 ms.
void write_animated_webp(const fs::path& path, int w, int h, const std::vector<PixelFn>& frames) {
  WebPAnimEncoderOptions options;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &options);
  ASSERT_NE(enc, nullptr);
  WebPConfig config;
  ASSERT_TRUE(WebPConfigInit(&config));
  config.lossless = 1;
  int timestamp = 0;
  for (const PixelFn& px : frames) {
    std::vector<uint8_t> rgba = render(static_cast<uint32_t>(w), static_cast<uint32_t>(h), px);
    WebPPicture pic;
    ASSERT_TRUE(WebPPictureInit(&pic));
    // Makes the import keep ARGB samples; otherwise the picture would be converted to YUV and lose
    // colour before lossless encoding.
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    ASSERT_TRUE(WebPPictureImportRGBA(&pic, rgba.data(), w * 4));
    ASSERT_TRUE(WebPAnimEncoderAdd(enc, &pic, timestamp, &config));
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  // A null frame closes the sequence, and its timestamp gives the last frame its length: with two
  // frames starting at 0 and 100, this is 200.
  ASSERT_TRUE(WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr));
  WebPData data;
  WebPDataInit(&data);
  ASSERT_TRUE(WebPAnimEncoderAssemble(enc, &data));
  write_file(path, std::string(reinterpret_cast<const char*>(data.bytes), data.size));
  // The assembled bytes belong to the caller and are released apart from the encoder.
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
}

TEST(ImageDecode, AnimatedWebpGivesItsFirstFrame) {
  TempDir tmp;
  write_animated_webp(tmp / "anim.webp", 8, 6, {uniform(255, 0, 0), uniform(0, 0, 255)});
  const RgbaImage img = decode_image_file(tmp / "anim.webp", "webp");
  ASSERT_EQ(img.width, 8u);
  ASSERT_EQ(img.height, 6u);
  // All 48 pixels (8 x 6) are red. The blue check that follows rules out the second frame or a
  // blend of the two.
  EXPECT_EQ(reds(img), std::vector<int>(48, 255));
  EXPECT_EQ(img.pixels[2], 0);
  EXPECT_EQ(image_dimensions(tmp / "anim.webp", "webp"), std::make_pair(8u, 6u));
  // Fitting also enlarges: the wider side grows from 8 to 512.
  EXPECT_EQ(decode_image_fitted(tmp / "anim.webp", "webp", 512, 512).width, 512u);
}

TEST(ImageDecode, JpegDecodesAtReducedScaleThatStillCoversTheTarget) {
  TempDir tmp;
  write_jpeg(tmp / "big.jpeg", 800, 600, uniform(0, 128, 128));
  const RgbaImage full = decode_image_file(tmp / "big.jpeg", "jpeg");
  EXPECT_EQ(full.width, 800u);
  // The two numbers are the least size wanted, not the size returned. At 1/8 scale the picture is
  // 100 x 75, which still covers 48 x 36, while source_width and source_height keep the size in
  // the file.
  const RgbaImage small = decode_image_file(tmp / "big.jpeg", "jpeg", 48, 36);
  EXPECT_EQ(small.width, 100u);  // 1/8 scale
  EXPECT_EQ(small.height, 75u);
  EXPECT_EQ(small.source_width, 800u);
  EXPECT_EQ(small.source_height, 600u);
  // One pixel more than the 100 that 1/8 scale gives. The height of 10 is long covered, so this
  // shows that both sides must reach the target.
  const RgbaImage mid = decode_image_file(tmp / "big.jpeg", "jpeg", 101, 10);
  EXPECT_EQ(mid.width, 200u);  // 2/8 is the first scale wider than 100
  EXPECT_NEAR(small.pixels[1], 128, 3);
}

TEST(ImageDecode, ContentIsDecodedAsTheExtensionNamesIt) {
  TempDir tmp;
  // A valid picture under another format's name: the decoder must not fall back on what the bytes
  // really are.
  write_png(tmp / "png-data.jpg", 4, 4, uniform(1, 2, 3));
  write_jpeg(tmp / "jpeg-data.png", 8, 8, uniform(1, 2, 3));
  write_file(tmp / "garbage.webp", std::string(100, 'x'));
  write_file(tmp / "empty.gif", "");
  write_file(tmp / "short.tiff", "II*\0");
  write_file(tmp / "noise.bmp", "BM0123456789");
  write_png(tmp / "real.png", 64, 64, uniform(5, 5, 5));
  std::string png = read_file(tmp / "real.png");
  write_file(tmp / "truncated.png", png.substr(0, png.size() / 2));
  write_jpeg(tmp / "real.jpg", 64, 64, uniform(5, 5, 5));
  std::string jpg = read_file(tmp / "real.jpg");
  // With the layout libjpeg writes here, the frame header that holds the size ends at byte 177 (2
  // + 18 + 2 * 69 + 19), so a 200-byte cut keeps it but loses the pixels.
  write_file(tmp / "header-only.jpg", jpg.substr(0, 200));
  // Valid PNG data under an extension that the decoder must refuse.
  write_png(tmp / "fine.svg", 4, 4, uniform(1, 2, 3));
  for (const char* name : {"png-data.jpg", "jpeg-data.png", "garbage.webp", "empty.gif", "short.tiff", "noise.bmp",
                           "truncated.png", "fine.svg", "missing.png"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path p = tmp / name;
    std::string ext = p.extension().string().substr(1);
    EXPECT_THROW(decode_image_file(p, ext), Error);
    EXPECT_THROW(decode_image_fitted(p, ext, 48, 48), Error);
    // Half a PNG can still contain the header at its start, so its size may be readable even
    // though decoding must fail.
    if (std::string(name) != "truncated.png") {
      EXPECT_FALSE(image_dimensions(p, ext));
    }
  }
  // A JPEG cut after its header still has a readable size; libjpeg fills the missing rows.
  EXPECT_EQ(image_dimensions(tmp / "header-only.jpg", "jpg"), std::make_pair(64u, 64u));
}

// The first image of a GIF whose global colour table is cut off after three of its 32 entries.
const std::string kTruncatedGif("GIF89a\x40\x01\xf0\x00\xf4\x00\x00\x0c\x0f\x0d", 16);

TEST(ImageDecode, DamagedFilesOfEveryFormatFailCleanly) {
  TempDir tmp;
  const PixelFn px = [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(x * 9), static_cast<uint8_t>(y * 11), static_cast<uint8_t>(x ^ y), 200};
  };
  write_png(tmp / "a.png", 40, 30, px);
  write_png(tmp / "i.png", 40, 30, px, 4, true);
  write_jpeg(tmp / "a.jpg", 40, 30, px);
  write_webp(tmp / "a.webp", 40, 30, px);
  write_tiff(tmp / "a.tif", 40, 30, px);
  write_bmp(tmp / "a.bmp", 40, 30, px);
  write_gif(tmp / "a.gif", 40, 30, 0, 0, 40, 30, {{1, 2, 3, 255}, {200, 0, 0, 255}}, [](int x, int) { return x % 2; });
  for (const char* name : {"a.png", "i.png", "a.jpg", "a.webp", "a.tif", "a.bmp", "a.gif"}) {
    const std::string whole = read_file(tmp / name);
    const std::string ext = fs::path(name).extension().string().substr(1);
    std::vector<std::string> damaged;
    // Cuts fall inside signatures and headers, in the middle of the data and just before the end.
    // The min below turns a cut longer than the file, or a subtraction that wrapped, into the
    // whole file.
    for (size_t cut : {size_t{1}, size_t{7}, size_t{13}, size_t{20}, size_t{40}, whole.size() / 3, whole.size() / 2,
                       whole.size() - 9, whole.size() - 1}) {
      damaged.push_back(whole.substr(0, std::min(cut, whole.size())));
    }
    // Inverts one byte at 6, 11, 16 and so on up to 116, which makes 23 variants for a file of 120
    // bytes or more. Starting at 6 leaves the first bytes alone, so the damage gets past a check
    // of a short signature.
    for (size_t at = 6; at < std::min<size_t>(whole.size(), 120); at += 5) {
      std::string flipped = whole;
      flipped[at] = static_cast<char>(flipped[at] ^ 0xff);
      damaged.push_back(flipped);
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(std::string(name) + " variant " + std::to_string(i));
      // The same path is reused for each variant, so the file must be rewritten before every
      // round.
      const fs::path p = tmp / ("damaged." + ext);
      write_file(p, damaged[i]);
      // Either a picture or corvel::Error; anything else escapes the test as a failure or a crash.
      for (const auto& decode : {std::function<void()>([&] { decode_image_file(p, ext); }),
                                 std::function<void()>([&] { decode_image_fitted(p, ext, 48, 48); })}) {
        try {
          decode();
        } catch (const Error&) {
        }
      }
      (void)image_dimensions(p, ext);
    }
  }
  write_file(tmp / "cut.gif", kTruncatedGif);
  EXPECT_THROW(decode_image_file(tmp / "cut.gif", "gif"), Error);
  EXPECT_THROW(decode_image_fitted(tmp / "cut.gif", "gif", 48, 48), Error);
  EXPECT_FALSE(image_dimensions(tmp / "cut.gif", "gif"));  // its screen descriptor is incomplete
}

TEST(ImageResize, AreaAveragingWeighsPartlyCoveredPixels) {
  struct Case {
    std::vector<uint8_t> src;
    uint32_t width;
    std::vector<int> want;
  };
  // Each output pixel averages the source span it covers. Going from 3 to 2, a span is 1.5 pixels:
  // (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 180) / 1.5 = 150. Going from 2 to 3, the middle output
  // takes a third of a pixel from each side, and 127.5 rounds up to 128.
  for (const Case& c :
       {Case{{0, 100, 200, 40}, 2, {50, 120}}, Case{{0, 90, 180}, 2, {30, 150}},  // the middle pixel is split in halves
        Case{{0, 255}, 3, {0, 128, 255}},  // enlarging: the middle output straddles both
        Case{{7}, 3, {7, 7, 7}}, Case{{10, 20, 30, 40, 50, 60}, 1, {35}}}) {
    const RgbaImage out = resize_area(one_row(c.src), c.width, 1);
    EXPECT_EQ(reds(out), c.want);
  }
  // Two dimensions: a 2 x 2 checker reduced to one pixel is the mean of its visible colours (the
  // two transparent pixels lend none) and the mean of its alpha.
  RgbaImage checker;
  checker.width = checker.height = 2;
  // The visible pixels are one red and one blue, so red and blue are 255 / 2, rounded to 128, and
  // green is 0. A plain mean would give green 64 from the transparent white pixel. Alpha is 510 /
  // 4, again 128.
  checker.pixels = {255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0};
  const RgbaImage one = resize_area(checker, 1, 1);
  EXPECT_EQ(std::vector<int>(one.pixels.begin(), one.pixels.end()), (std::vector<int>{128, 0, 128, 128}));
  // A default image has no pixels to average and must be refused.
  EXPECT_THROW(resize_area(RgbaImage{}, 1, 1), Error);
}

TEST(ImageResize, ColourIsWeightedByAlpha) {
  struct Case {
    std::vector<uint8_t> src;  // RGBA pixels of one row
    std::vector<int> want;     // the one pixel they reduce to
  };
  // Worked by hand: colour = sum(c * a) / sum(a), alpha = mean(a), halves rounded up.
  for (const Case& c : {
           // In the second case the alphas sum to 255, so red is 200 * 51 / 255 = 40, green 100 *
           // 51 / 255 = 20 and blue 200 * 204 / 255 = 160. In the fourth the alpha sum is zero and
           // cannot be a divisor, so the plain mean of the stored colours is expected.
           Case{{255, 255, 255, 255, 0, 0, 0, 0}, {255, 255, 255, 128}},  // white logo edge on transparent black
           Case{{200, 100, 0, 51, 0, 0, 200, 204}, {40, 20, 160, 128}},
           Case{{90, 60, 30, 128, 10, 20, 30, 128}, {50, 40, 30, 128}},  // equal alpha: the plain mean
           Case{{100, 0, 0, 0, 0, 50, 0, 0}, {50, 25, 0, 0}},            // nothing visible: the stored colours
           Case{{10, 20, 30, 255, 20, 40, 60, 255, 31, 41, 51, 255}, {20, 34, 47, 255}},
       }) {
    RgbaImage row;
    row.width = static_cast<uint32_t>(c.src.size() / 4);
    row.height = 1;
    row.pixels = c.src;
    const RgbaImage out = resize_area(row, 1, 1);
    EXPECT_EQ(std::vector<int>(out.pixels.begin(), out.pixels.end()), c.want);
  }
}

TEST(ImageDecode, TransparentTiffsMatchTheSamePictureAsPng) {
  TempDir tmp;
  // Alpha runs from 0 at the left edge to 252 at the right, so the picture holds fully
  // transparent, faint and nearly opaque columns.
  const PixelFn px = [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(40 + x * 20), 200, static_cast<uint8_t>(y * 30), static_cast<uint8_t>(x * 36)};
  };
  write_png(tmp / "a.png", 8, 6, px);
  write_tiff(tmp / "unassociated.tif", 8, 6, px);
  write_tiff(tmp / "associated.tif", 8, 6, px, EXTRASAMPLE_ASSOCALPHA);
  const RgbaImage png = decode_image_file(tmp / "a.png", "png");
  // Exact equality includes the column with alpha 0, whose stored colour must survive decoding.
  EXPECT_EQ(decode_image_file(tmp / "unassociated.tif", "tif").pixels, png.pixels);
  // Premultiplied storage keeps less of a faint pixel's colour: equal up to that rounding.
  const RgbaImage assoc = decode_image_file(tmp / "associated.tif", "tif");
  ASSERT_EQ(assoc.pixels.size(), png.pixels.size());
  for (size_t i = 0; i < png.pixels.size(); i += 4) {
    const int a = png.pixels[i + 3];
    EXPECT_EQ(assoc.pixels[i + 3], a);
    // Storage is off by up to half a step, which dividing by alpha enlarges to about 128 / a; the
    // extra 1 allows for rounding on the way back. At x = 1, red 60 with alpha 36 is stored as 8
    // and returns as about 57, within the 4.6 allowed. At alpha 0 the colour is gone, so only
    // alpha is compared.
    for (size_t c = 0; c < 3 && a > 0; ++c) EXPECT_NEAR(assoc.pixels[i + c], png.pixels[i + c], 128.0 / a + 1) << i;
  }
}

TEST(ImageResize, WebpMayBeAveragedDownByItsOwnDecoder) {
  TempDir tmp;
  // Smooth ramps in red and green that never wrap, with alpha between 128 and 255 so no pixel is
  // invisible. The alpha ramp drops back sharply every 128 columns.
  const PixelFn px = [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(x / 2), static_cast<uint8_t>(y / 2), 90, static_cast<uint8_t>(128 + x % 128)};
  };
  write_webp(tmp / "a.webp", 480, 300, px);
  const RgbaImage exact = decode_image_fitted(tmp / "a.webp", "webp", 48, 48);
  // Lets the WebP decoder do some of the reduction, which may round differently from the exact
  // route; each sample, alpha included, may differ by at most 2.
  const RgbaImage reduced = decode_image_fitted(tmp / "a.webp", "webp", 48, 48, Reduction::decoder_may_average);
  EXPECT_EQ(reduced.width, 48u);
  EXPECT_EQ(reduced.height, 30u);
  EXPECT_EQ(reduced.source_width, 480u);
  ASSERT_EQ(reduced.pixels.size(), exact.pixels.size());
  for (size_t i = 0; i < exact.pixels.size(); ++i) EXPECT_NEAR(reduced.pixels[i], exact.pixels[i], 2) << i;
}

TEST(ImageResize, InterlacedPngReducesLikeItsPlainTwin) {
  TempDir tmp;
  const PixelFn px = [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(x * 13), static_cast<uint8_t>(y * 7), static_cast<uint8_t>(x * y),
                static_cast<uint8_t>(255 - x)};
  };
  // The small sizes leave some Adam7 passes empty: a picture 1 pixel wide has no columns in passes
  // 2, 4 and 6, and one 3 rows high has no rows in pass 3. In the 48 box 97 x 61 shrinks and in
  // the 512 box it grows, while 600 x 20 shrinks in both.
  for (const auto& [w, h] : {std::pair{97u, 61u}, std::pair{5u, 3u}, std::pair{1u, 9u}, std::pair{600u, 20u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    write_png(tmp / "plain.png", w, h, px);
    write_png(tmp / "interlaced.png", w, h, px, 4, true);
    EXPECT_EQ(decode_image_file(tmp / "interlaced.png", "png").pixels,
              decode_image_file(tmp / "plain.png", "png").pixels);
    for (uint32_t box : {48u, 512u}) {
      EXPECT_EQ(decode_image_fitted(tmp / "interlaced.png", "png", box, box).pixels,
                decode_image_fitted(tmp / "plain.png", "png", box, box).pixels);
    }
  }
}

TEST(ImageResize, FittedDecodeMatchesDecodeThenResize) {
  TempDir tmp;
  // The products wrap at 256, which gives sharp jumps between neighbours, so a slightly wrong
  // pixel weight changes the result.
  const PixelFn px = [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), static_cast<uint8_t>((x ^ y) & 255), 255};
  };
  write_png(tmp / "a.png", 123, 37, px);
  write_jpeg(tmp / "b.jpg", 333, 250, px);
  for (const char* name : {"a.png", "b.jpg"}) {
    SCOPED_TRACE(name);
    const std::string ext = std::filesystem::path(name).extension().string().substr(1);
    const RgbaImage fitted = decode_image_fitted(tmp / name, ext, 48, 48);
    // Works from the source size, which is that of the file even if the JPEG was decoded at a
    // reduced scale.
    const auto [w, h] = fit_inside(fitted.source_width, fitted.source_height, 48, 48);
    EXPECT_EQ(fitted.width, w);
    EXPECT_EQ(fitted.height, h);
    // The target is passed to the decode as well, so the JPEG starts from a reduced scale: 1/8 of
    // 333 x 250 is only 42 wide, so 2/8, or 84 x 63, is used. Starting from the full picture could
    // give slightly different pixels.
    const RgbaImage twostep = resize_area(decode_image_file(tmp / name, ext, w, h), w, h);
    EXPECT_EQ(fitted.pixels, twostep.pixels);
  }
  // The side that meets the box first fills it and the other keeps the proportion in whole pixels:
  // 4000 x 10 comes to 512 x 1.28 and gives 1, and 123 x 37 comes to 48 x 14.4 and gives 14.
  // Pictures smaller than the box are enlarged.
  EXPECT_EQ(fit_inside(100, 50, 512, 512), std::make_pair(512u, 256u));
  EXPECT_EQ(fit_inside(4000, 10, 512, 512), std::make_pair(512u, 1u));
  EXPECT_EQ(fit_inside(10, 10, 48, 48), std::make_pair(48u, 48u));
  EXPECT_EQ(fit_inside(123, 37, 48, 48), std::make_pair(48u, 14u));
}

}  // namespace
}  // namespace corvel::test
