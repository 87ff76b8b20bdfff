import { describe, expect, test, vi } from "vitest";

import type { BrowserAvailability, ProxyConfig, Result } from "../../platform/bindings";
import { prepareCapture } from "./preparation";
import type { PreparationServices } from "./preparation";

function config(fields: Partial<ProxyConfig>): ProxyConfig {
  return { host: "127.0.0.1", port: 9000, enabled: false, ...fields } as ProxyConfig;
}

const browsersOk: Result<BrowserAvailability, string> = {
  status: "ok",
  data: { chrome: true, edge: false, preferred: "chrome" },
};

function services(overrides: Partial<PreparationServices> & { running?: boolean } = {}) {
  const state = { host: "127.0.0.1", port: 8800, running: overrides.running ?? false };
  const base: PreparationServices = {
    getProxyConfig: vi.fn(async () => config({})),
    proxyState: () => state,
    startProxy: vi.fn(async (port: number) => {
      state.running = true;
      state.port = port;
      return port;
    }),
    availableBrowsers: vi.fn(async () => browsersOk),
  };
  return { ...base, ...overrides };
}

describe("preparation", () => {
  test("a stopped proxy is started on the target port", async () => {
    const s = services({ getProxyConfig: vi.fn(async () => config({ host: "0.0.0.0", port: 9000 })) });
    const result = await prepareCapture(s, () => true);
    expect(s.startProxy).toHaveBeenCalledWith(9000);
    expect(result).toEqual({
      ok: true,
      target: { host: "127.0.0.1", port: 9000 },
      browsers: { chrome: true, edge: false, preferred: "chrome" },
      detectionFailed: false,
    });
  });

  test("a configuration that cannot be read fails the preparation instead of guessing the target", async () => {
    const s = services({ running: true, getProxyConfig: vi.fn(async () => undefined) });
    expect(await prepareCapture(s, () => true)).toEqual({ ok: false, proxyStartFailed: false });
    expect(s.availableBrowsers).not.toHaveBeenCalled();
  });

  test("a running proxy is left alone", async () => {
    const s = services({ running: true });
    await prepareCapture(s, () => true);
    expect(s.startProxy).not.toHaveBeenCalled();
  });

  test("a start that gives no port and leaves the proxy stopped fails as the proxy start", async () => {
    const s = services({ startProxy: vi.fn(async () => undefined) });
    expect(await prepareCapture(s, () => true)).toEqual({ ok: false, proxyStartFailed: true });
  });

  test("any other failure is a failed preparation", async () => {
    const s = services({ getProxyConfig: vi.fn(async () => Promise.reject(new Error("socket closed"))) });
    expect(await prepareCapture(s, () => true)).toEqual({ ok: false, proxyStartFailed: false });
  });

  test.each([
    ["an error result", async () => ({ status: "error", error: "no" }) as Result<BrowserAvailability, string>],
    ["an exception", async () => Promise.reject(new Error("lost"))],
  ])("browser detection failing by %s leaves every browser out", async (_name, availableBrowsers) => {
    const result = await prepareCapture(services({ running: true, availableBrowsers }), () => true);
    expect(result).toMatchObject({
      ok: true,
      detectionFailed: true,
      browsers: { chrome: false, edge: false, preferred: null },
    });
  });

  test("an overtaken run stops at its next wait and reports nothing", async () => {
    let current = true;
    const s = services({
      getProxyConfig: vi.fn(async () => {
        current = false;
        return config({});
      }),
    });
    expect(await prepareCapture(s, () => current)).toBeNull();
    expect(s.startProxy).not.toHaveBeenCalled();
    expect(s.availableBrowsers).not.toHaveBeenCalled();
  });

  test("a run overtaken while its browser check fails reports nothing either", async () => {
    let current = true;
    const s = services({
      running: true,
      availableBrowsers: vi.fn(async () => {
        current = false;
        throw new Error("lost");
      }),
    });
    expect(await prepareCapture(s, () => current)).toBeNull();
  });
});
