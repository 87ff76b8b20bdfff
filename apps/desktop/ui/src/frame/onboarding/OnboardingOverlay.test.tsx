// The setup's failure paths that the real program cannot be made to take on
// demand: an untrusted root, a store that will not save, a proxy that will not
// start, a failed browser check, a curl time-out, no clipboard.
import { Theme } from "@radix-ui/themes";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import type { CertificateStatus, ProxyConfig } from "../../platform/bindings";

const calls = vi.hoisted(() => ({
  certificate: {
    installed: true,
    trusted: false,
    fingerprint: "",
    platform: "linux",
    cert_path: "",
  } as CertificateStatus,
  browsers: { status: "error", error: "no" } as unknown,
  curl: {
    status: "ok",
    data: { success: false, exit_code: null, stdout: null, stderr: null, error: "Operation timed out" },
  } as unknown,
  saveFails: false,
}));

vi.mock("../../platform/commands", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../platform/commands")>()),
  commands: {
    checkRootCaStatus: async () => ({ status: "ok", data: calls.certificate }),
    installRootCa: async () => ({ status: "ok", data: "" }),
    getAvailableBrowsers: async () => calls.browsers,
    runOnboardingCurl: async () => calls.curl,
    getProxyRunning: async () => ({ status: "ok", data: true }),
  },
  errorText: (error: unknown, fallback: string) =>
    typeof error === "string" && error.trim() !== "" ? error : fallback,
}));

// The page holds a connection to the program, as in the desktop windows.
vi.mock("../../platform/transport", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../platform/transport")>()),
  page: { token: "test-token", label: "main", native: false },
}));

vi.mock("../../platform/store", () => ({
  getPreferenceStore: async () => ({
    get: async () => undefined,
    set: async () => {
      if (calls.saveFails) throw "store file is read-only";
    },
    delete: async () => false,
    save: async () => {},
  }),
}));

const { OnboardingOverlay } = await import("./OnboardingOverlay");
const { useProxyStore } = await import("../../models/proxyStore");

function show(onComplete = vi.fn()) {
  render(
    <Theme>
      <OnboardingOverlay onComplete={onComplete} />
    </Theme>,
  );
  return onComplete;
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

beforeEach(() => {
  calls.certificate = { installed: true, trusted: false, fingerprint: "", platform: "linux", cert_path: "" };
  calls.saveFails = false;
  useProxyStore.setState({
    isProxyRunning: true,
    proxyHost: "0.0.0.0",
    proxyPort: 9000,
    getProxyConfig: async () => ({ host: "0.0.0.0", port: 9000, enabled: true }) as ProxyConfig,
    startProxy: async () => undefined,
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function toCapture() {
  calls.certificate = { ...calls.certificate, installed: true, trusted: true };
  show();
  await screen.findByText("根证书已信任，HTTPS 抓包已就绪");
  await act(async () => fireEvent.click(button("下一步")));
}

describe("step 1", () => {
  test("an installed root the system does not trust: amber status, help and recheck, no way on", async () => {
    show();
    await screen.findByText("根证书已安装，但系统尚未信任");
    expect(button("下一步").disabled).toBe(true);
    fireEvent.click(button("查看系统信任说明"));
    expect(screen.getByText("请把证书加入系统 CA 存储后执行 update-ca-certificates，再返回重新检查。")).toBeTruthy();
    expect(button("重新检查")).toBeTruthy();
  });

  test("a flag that cannot be stored keeps the setup open and says so", async () => {
    calls.saveFails = true;
    const onComplete = show();
    await act(async () => fireEvent.click(button("跳过设置")));
    expect(onComplete).not.toHaveBeenCalled();
    expect(screen.getByTestId("onboarding-error").textContent).toBe("保存设置状态失败：store file is read-only");
  });
});

describe("step 2", () => {
  test("a wildcard listener is reached on loopback; a failed browser check leaves the terminal", async () => {
    calls.browsers = { status: "error", error: "no" };
    await toCapture();
    await screen.findByText("抓包环境已就绪。浏览器检测失败，你仍可以直接使用 Terminal 发起测试请求。");
    expect(screen.getByTestId("onboarding-target").textContent).toBe("127.0.0.1:9000");
    expect(screen.getByTestId("onboarding-command").textContent).toContain(" -x http://127.0.0.1:9000 ");
    expect(screen.queryByRole("tab")).toBeNull();
  });

  test("a curl that timed out, and no clipboard, each say what to do", async () => {
    calls.browsers = { status: "ok", data: { chrome: false, edge: false, preferred: null } };
    await toCapture();
    await screen.findByText("抓包环境已就绪。未检测到 Chrome / Edge，你仍可以直接使用 Terminal 发起测试请求。");
    await act(async () => fireEvent.click(button("通过代理请求")));
    expect(screen.getByTestId("onboarding-error").textContent).toBe("执行测试请求失败，请检查网络或代理状态后重试。");
    expect(screen.getByTestId("onboarding-status").textContent).toBe("Waiting for traffic...");

    vi.stubGlobal("navigator", { ...navigator, clipboard: undefined });
    await act(async () => fireEvent.click(button("复制命令")));
    expect(screen.getByTestId("onboarding-error").textContent).toBe("当前环境不支持系统剪贴板，请手动复制下方命令。");
    vi.unstubAllGlobals();
  });

  test("a proxy that will not start", async () => {
    useProxyStore.setState({
      isProxyRunning: false,
      getProxyConfig: async () => ({ host: "127.0.0.1", port: 9000, enabled: false }) as ProxyConfig,
      startProxy: async () => undefined,
    });
    await toCapture();
    await screen.findByText("无法启动本地代理，请检查端口占用或系统代理状态后重试。");
    expect(screen.getByTestId("onboarding-status").textContent).toBe(
      "抓包环境还没准备好，请点击“重新准备环境”后继续。",
    );
    expect(button("重新准备环境").disabled).toBe(false);
  });
});
