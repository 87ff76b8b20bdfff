import { describe, expect, test } from "vitest";

import {
  BODY_PREVIEW_HIDE_THRESHOLD_BYTES,
  bodyBytes,
  bodyText,
  buildViewTypeOptions,
  decodeCacheKey,
  exceedsPreviewLimit,
  exportFileName,
  fingerprintBytes,
  inferViewTypeFromContentType,
  isBodyEmpty,
  mediaType,
  normalizeBody,
  parseContentEncoding,
  storageHint,
  viewTypeLabel,
} from "./bodyLogic";
import {
  addressDigits,
  bytesPerRow,
  formatByteCount,
  formatHexRow,
  HEX_VIEWER_SETTINGS,
  selectionHexText,
  visibleRows,
} from "../hex/hexLayout";

describe("view type", () => {
  test.each([
    [undefined, "text"],
    ["", "text"],
    ["application/json; charset=utf-8", "json"],
    ["application/vnd.api+json", "json"],
    ["TEXT/HTML", "html"],
    ["text/css", "css"],
    ["application/javascript", "javascript"],
    ["text/ecmascript", "javascript"],
    ["application/xml", "xml"],
    ["image/svg+xml", "xml"],
    ["application/x-yaml", "yaml"],
    ["application/x-www-form-urlencoded", "text"],
    ["multipart/form-data; boundary=x", "text"],
    ["text/plain", "text"],
    ["image/png", "image"],
    ["audio/mpeg", "audio"],
    ["video/mp4", "video"],
    ["application/pdf", "pdf"],
    ["font/woff2", "font"],
    ["application/octet-stream", "hex"],
    ["application/zip", "hex"],
    ["weird/thing", "text"],
  ])("%s -> %s", (contentType, type) => {
    expect(inferViewTypeFromContentType(contentType)).toBe(type);
  });

  test.each([
    ["json", "json", ["json", "text", "hex"]],
    ["json", "hex", ["json", "text", "hex"]],
    ["text", "text", ["text", "hex"]],
    ["hex", "html", ["html", "text", "hex"]],
    ["image", "json", ["image", "json", "text", "hex"]],
  ] as const)("options for inferred %s, current %s", (inferred, current, options) => {
    expect(buildViewTypeOptions(inferred, current)).toEqual(options);
  });

  test("labels", () => {
    expect(["javascript", "textplain", "unknown", "weird"].map(viewTypeLabel)).toEqual(["JS", "Text", "Text", "WEIRD"]);
  });
});

describe("content encoding", () => {
  test.each([
    ["gzip", "gzip"],
    ["x-gzip", "gzip"],
    ["BR", "brotli"],
    ["deflate", "deflate"],
    ["identity", null],
    ["", null],
    [undefined, null],
  ])("%s -> %s", (value, encoding) => {
    expect(parseContentEncoding(value)).toBe(encoding);
  });
});

describe("bytes, text and size", () => {
  test.each([
    ["binary", [0, 255, 16, 128], 4, "\u0000\uFFFD\u0010\uFFFD"],
    ["invalid UTF-8", [0x61, 0xc3, 0x28, 0x62], 4, "a\uFFFD(b"],
    ["valid UTF-8", [0xe4, 0xbd, 0xa0], 3, "你"],
    ["empty", [], 0, ""],
  ])("%s", (_name, values, length, text) => {
    const bytes = bodyBytes(values);
    expect(bytes.length).toBe(length);
    expect(bodyText(bytes)).toBe(text);
    expect(isBodyEmpty(values)).toBe(length === 0);
  });

  test("a text stays a text and is measured in UTF-8 bytes", () => {
    expect(normalizeBody("你")).toBe("你");
    expect(Array.from(bodyBytes("你"))).toEqual([0xe4, 0xbd, 0xa0]);
    expect(normalizeBody(null)).toBeNull();
  });

  test("the 5 MiB gate: exactly 5 MiB shows, one byte more asks", () => {
    expect(exceedsPreviewLimit(new Uint8Array(BODY_PREVIEW_HIDE_THRESHOLD_BYTES))).toBe(false);
    expect(exceedsPreviewLimit(new Uint8Array(BODY_PREVIEW_HIDE_THRESHOLD_BYTES + 1))).toBe(true);
    // A text counts its UTF-8 bytes: 1.75 Mi characters of 3 bytes each.
    expect(exceedsPreviewLimit("你".repeat(BODY_PREVIEW_HIDE_THRESHOLD_BYTES / 3 + 1))).toBe(true);
    expect(exceedsPreviewLimit(null)).toBe(false);
  });
});

describe("fingerprint", () => {
  // The reference computation, written out: h = n, then h*33+b over the
  // first 16 and the last min(16, n-16) bytes, kept to 32 bits.
  const reference = (bytes: number[]) => {
    const n = bytes.length;
    if (n === 0) return "0";
    let h = BigInt(n);
    const take = [...bytes.slice(0, Math.min(16, n)), ...(n > 16 ? bytes.slice(n - Math.min(16, n - 16)) : [])];
    for (const b of take) h = (h * 33n + BigInt(b)) % 2n ** 32n;
    return `${n}:${h.toString(16)}`;
  };

  test.each([
    [[]],
    [[1]],
    [Array.from({ length: 16 }, (_, i) => 255 - i)],
    [Array.from({ length: 20 }, (_, i) => i * 7)],
    [Array.from({ length: 5000 }, (_, i) => i % 256)],
  ])("%#", (values) => {
    expect(fingerprintBytes(Uint8Array.from(values))).toBe(reference(values));
  });

  test("the middle of a long body does not change the key; the encoding does", () => {
    const a = new Uint8Array(100);
    const b = new Uint8Array(100);
    b[50] = 9;
    expect(fingerprintBytes(a)).toBe(fingerprintBytes(b));
    expect(decodeCacheKey("s1\u0000response", "gzip", a)).toBe(`s1\u0000response\u0000gzip:${fingerprintBytes(a)}`);
    expect(decodeCacheKey("s1", "gzip", a)).not.toBe(decodeCacheKey("s1", "brotli", a));
    // Two sessions' bodies of one fingerprint, or a request and a response, never share a decoded body.
    expect(decodeCacheKey("s1\u0000response", "gzip", a)).not.toBe(decodeCacheKey("s2\u0000response", "gzip", b));
    expect(decodeCacheKey("s1\u0000request", "gzip", a)).not.toBe(decodeCacheKey("s1\u0000response", "gzip", a));
  });
});

describe("other body facts", () => {
  test("media type, storage hint and export name", () => {
    expect(mediaType("image/png; q=1")).toBe("image/png");
    expect(mediaType("")).toBeNull();
    expect(storageHint("/home/u/.cache/bodies/ab.bin")).toBe("file");
    expect(storageHint("memory")).toBe("inline");
    expect(storageHint(null)).toBe("inline");
    expect(exportFileName("response", "s1")).toBe("response-body-s1.bin");
  });
});

describe("hex layout", () => {
  test.each([
    [0, 4],
    [65536, 4],
    [65537, 8],
    [2 ** 32, 8],
    [2 ** 32 + 1, 16],
  ])("%s bytes use %s address digits", (length, digits) => {
    expect(addressDigits(length)).toBe(digits);
  });

  test.each([
    // 8 address digits, gaps 0.4/0.4/0.8: base 10.2, per byte 3.4.
    [1000, 16, 10, 8, 25],
    [100, 16, 10, 8, 4],
    [1, 16, 10, 8, 4],
    [1_000_000, 0, 1, 4, 1024],
  ])(
    "width %s, scroll bar %s, cell %s, %s digits -> %s bytes a row",
    (canvasWidth, scrollbarWidth, cellWidth, digits, perRow) => {
      expect(
        bytesPerRow({
          canvasWidth,
          scrollbarWidth,
          cellWidth,
          addressDigits: digits,
          gaps: HEX_VIEWER_SETTINGS.gaps,
          minBytesPerRow: 4,
        }),
      ).toBe(perRow);
    },
  );

  test("a row's text", () => {
    const bytes = Uint8Array.from([0x48, 0x69, 0x00, 0x7f, 0x20, 0xff, 0x7e]);
    expect(formatHexRow(bytes, 0, 4, 4)).toEqual({ address: "0000:", hex: ["48", "69", "00", "7F"], text: "Hi.." });
    expect(formatHexRow(bytes, 1, 4, 8)).toEqual({ address: "00000004:", hex: ["20", "FF", "7E"], text: " .~" });
    expect(formatHexRow(new Uint8Array(0), 0, 16, 4)).toEqual({ address: "0000:", hex: [], text: "" });
  });

  test("only the visible rows plus two are drawn", () => {
    expect(visibleRows(0, 100, 20, 1000)).toEqual({ first: 0, last: 7 });
    expect(visibleRows(2000, 100, 20, 1000)).toEqual({ first: 100, last: 107 });
    expect(visibleRows(19_990, 100, 20, 1000)).toEqual({ first: 999, last: 999 });
    expect(visibleRows(0, 100, 20, 0)).toEqual({ first: 0, last: -1 });
  });

  test("copied selection and byte count", () => {
    const bytes = Uint8Array.from([1, 2, 0xab, 0xcd]);
    expect(selectionHexText(bytes, 3, 1)).toBe("02 AB CD");
    expect(formatByteCount(1234567)).toBe("1,234,567 bytes");
  });
});
