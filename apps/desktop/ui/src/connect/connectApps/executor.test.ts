import { describe, expect, test, vi } from "vitest";

import type { LaunchResult, Result } from "../../platform/bindings";
import { buildConnectDoc, copySectionText, terminalPrompt } from "./docs";
import type { ConnectDoc, DocSection } from "./docs";
import { CHROME_CLOSE_QUESTION, PROXY_START_FAILED, runConnectApp } from "./executor";
import type { ConnectLaunchers, ConnectServices } from "./executor";
import { CONNECT_APP_OPTIONS, groupedOptions } from "./options";

type Launch = Result<LaunchResult, string>;

const launch = (fields: Partial<LaunchResult>): Launch => ({
  status: "ok",
  data: { success: true, message: null, error: null, copyable: null, code: null, metadata: null, ...fields },
});
const commandError = (error: string): Launch => ({ status: "error", error });
const result = (fields: Partial<LaunchResult>): LaunchResult => ({
  success: true,
  message: null,
  error: null,
  copyable: null,
  code: null,
  metadata: null,
  ...fields,
});

const TERMINAL_META = {
  proxyHost: "localhost",
  proxyPort: 9000,
  proxyUrl: "http://localhost:9000",
  runScriptPathUnix: "/h/.vantrel/run.sh",
  runScriptPathWindows: "C:\\run.ps1",
  certPath: "/h/.vantrel/certs/root_ca.crt",
  commands: { runUnix: "'/h/.vantrel/run.sh'", runWindows: "C:\\run.ps1" },
};
const DOCKER_META = {
  dockerProxyHost: "host.docker.internal",
  proxyPort: 9000,
  proxyUrl: "http://host.docker.internal:9000",
  dockerRunCommand: "docker run -e HTTP_PROXY=x \\\n  your-image",
  dockerfileEnv: "ENV HTTP_PROXY=x",
  composeSnippet: "services: {}",
};
const MOBILE_META = {
  deviceType: "android",
  proxyHost: "192.168.1.5",
  proxyPort: 9000,
  proxyAddress: "192.168.1.5:9000",
  certUrl: "http://192.168.1.5:9000/cert",
};
const MANUAL_META = {
  localhostProxy: "http://127.0.0.1:9000",
  lanProxy: "http://192.168.1.5:9000",
  httpProxy: "http://127.0.0.1:9000",
  httpsProxy: "http://127.0.0.1:9000",
  certUrl: "http://192.168.1.5:9000/cert",
  envVars: { HTTP_PROXY: "http://127.0.0.1:9000", NO_PROXY: "" },
  supportedTools: [],
};

interface Harness {
  services: ConnectServices;
  launchers: { [K in keyof ConnectLaunchers]: ReturnType<typeof vi.fn> };
  messages: string[];
  docs: ConnectDoc[];
  startProxy: ReturnType<typeof vi.fn>;
  confirm: ReturnType<typeof vi.fn>;
}

function harness(
  options: {
    port?: number | null;
    started?: number | undefined;
    answer?: boolean;
    files?: string[] | null;
    results?: Partial<Record<keyof ConnectLaunchers, Launch | Launch[]>>;
  } = {},
): Harness {
  const messages: string[] = [];
  const docs: ConnectDoc[] = [];
  const queued = (name: keyof ConnectLaunchers) => {
    const given = options.results?.[name] ?? launch({});
    const list = Array.isArray(given) ? [...given] : null;
    return vi.fn(async () => (list ? (list.length > 1 ? list.shift()! : list[0]) : (given as Launch)));
  };
  const launchers = {
    launchChrome: queued("launchChrome"),
    launchElectronApp: queued("launchElectronApp"),
    launchDocker: queued("launchDocker"),
    launchAutomaticSetup: queued("launchAutomaticSetup"),
    prepareExistingTerminalSetup: queued("prepareExistingTerminalSetup"),
    showMobileConfig: queued("showMobileConfig"),
    showManualConfig: queued("showManualConfig"),
  };
  const startProxy = vi.fn(async () => ("started" in options ? options.started : 9100));
  const confirm = vi.fn(async () => options.answer ?? false);
  const services: ConnectServices = {
    runningPort: () => (options.port === undefined ? 9000 : options.port),
    startProxy,
    launchers,
    confirm,
    chooseFile: async () => (options.files === undefined ? ["/opt/app/app"] : options.files),
    success: (text) => messages.push(`success: ${text}`),
    info: (text) => messages.push(`info: ${text}`),
    error: (text) => messages.push(`error: ${text}`),
    openDoc: (doc) => docs.push(doc),
    platform: "linux",
    lanListening: () => true,
  };
  return { services, launchers, messages, docs, startProxy, confirm };
}

describe("running an entry", () => {
  test.each<[string, keyof ConnectLaunchers, Launch, string]>([
    [
      "chrome",
      "launchChrome",
      launch({ success: false, error: "未找到 Chrome 浏览器。请确保已安装 Google Chrome 或 Chromium。" }),
      "error: 未找到 Chrome 浏览器。请确保已安装 Google Chrome 或 Chromium。",
    ],
    ["chrome", "launchChrome", launch({ success: false }), "error: 启动 Chrome 失败"],
    ["chrome", "launchChrome", commandError(""), "error: 启动 Chrome 失败"],
    ["chrome-global", "launchChrome", launch({ success: false }), "error: 接管 Existing Profile 失败"],
    ["chrome-global", "launchChrome", commandError(""), "error: 启动 Chrome 失败"],
    [
      "chrome-global",
      "launchChrome",
      commandError("关闭 Chrome 失败，请手动关闭后重试"),
      "error: 关闭 Chrome 失败，请手动关闭后重试",
    ],
    [
      "terminal-fresh",
      "launchAutomaticSetup",
      launch({ success: false, error: "启动终端失败" }),
      "error: 启动终端失败",
    ],
    ["terminal-fresh", "launchAutomaticSetup", commandError("  "), "error: 启动终端失败"],
    [
      "terminal-existing",
      "prepareExistingTerminalSetup",
      commandError("写入脚本失败: disk full"),
      "error: 写入脚本失败: disk full",
    ],
    ["terminal-existing", "prepareExistingTerminalSetup", launch({ success: false }), "error: 生成终端脚本失败"],
    ["electron", "launchElectronApp", launch({ success: false, error: "应用路径不存在" }), "error: 应用路径不存在"],
    ["electron", "launchElectronApp", commandError(""), "error: 启动 Electron 失败"],
    ["docker", "launchDocker", commandError(""), "error: Docker 配置失败"],
    ["android", "showMobileConfig", launch({ success: false }), "error: 移动端配置失败"],
    ["ios", "showMobileConfig", commandError("不支持的设备类型"), "error: 不支持的设备类型"],
    ["anything", "showManualConfig", commandError(""), "error: 手动配置失败"],
  ])("%s: a failed %s says %j and opens nothing", async (id, name, result, message) => {
    const h = harness({ results: { [name]: result } });
    await runConnectApp(id, h.services);
    expect(h.messages).toEqual([message]);
    expect(h.docs).toEqual([]);
  });

  test("a launcher that throws ends with the fallback text, and the run still ends", async () => {
    const h = harness();
    h.launchers.launchDocker.mockRejectedValueOnce(new Error("socket closed"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await runConnectApp("docker", h.services);
    error.mockRestore();
    expect(h.messages).toEqual(["error: 启动失败"]);
  });

  test("an unknown id is ignored", async () => {
    const h = harness();
    await runConnectApp("firefox", h.services);
    expect(h.messages).toEqual([]);
    expect(h.startProxy).not.toHaveBeenCalled();
  });

  test("Docker while the proxy is stopped starts it first and uses the port it reports", async () => {
    const h = harness({
      port: null,
      started: 9321,
      results: { launchDocker: launch({ message: "text", metadata: DOCKER_META }) },
    });
    await runConnectApp("docker", h.services);
    expect(h.startProxy).toHaveBeenCalledTimes(1);
    expect(h.launchers.launchDocker).toHaveBeenCalledWith({
      proxy_config: {
        host: "localhost",
        port: 9321,
        httpProxy: "http://localhost:9321",
        httpsProxy: "http://localhost:9321",
      },
    });
    expect(h.messages).toEqual(["success: Docker 接入说明已准备"]);
    expect(h.docs[0].chip).toBe("容器接入");
  });

  test("a proxy that does not start ends the run before any launcher", async () => {
    const h = harness({ port: null, started: undefined });
    await runConnectApp("chrome", h.services);
    expect(h.messages).toEqual([`error: ${PROXY_START_FAILED}`]);
    expect(h.launchers.launchChrome).not.toHaveBeenCalled();
  });

  test("Chrome starts on its own profile through localhost", async () => {
    const h = harness();
    await runConnectApp("chrome", h.services);
    expect(h.launchers.launchChrome).toHaveBeenCalledWith({
      profile: "Vantrel",
      proxy_server: "localhost:9000",
      mode: null,
      close_confirmed: null,
      url: null,
    });
    expect(h.messages).toEqual(["success: Chrome 已启动"]);
    expect(h.docs).toEqual([]);
  });

  test("Google Chrome with a running Chrome asks; no makes no second call", async () => {
    const h = harness({
      answer: false,
      results: {
        launchChrome: launch({ success: false, code: "close_confirm_required", error: "检测到已有 Chrome 进程" }),
      },
    });
    await runConnectApp("chrome-global", h.services);
    expect(h.confirm).toHaveBeenCalledWith("检测到已有 Chrome 进程", CHROME_CLOSE_QUESTION);
    expect(h.launchers.launchChrome).toHaveBeenCalledTimes(1);
    expect(h.launchers.launchChrome).toHaveBeenCalledWith({
      profile: "Default",
      proxy_server: "localhost:9000",
      mode: "existing",
      close_confirmed: false,
      url: null,
    });
    expect(h.messages).toEqual(["info: 已取消接管 Existing Profile"]);
  });

  test("Google Chrome: yes repeats the call with the close confirmed", async () => {
    const h = harness({
      answer: true,
      results: { launchChrome: [launch({ success: false, code: "close_confirm_required" }), launch({})] },
    });
    await runConnectApp("chrome-global", h.services);
    expect(h.launchers.launchChrome).toHaveBeenCalledTimes(2);
    expect(h.launchers.launchChrome.mock.calls[1][0]).toMatchObject({ close_confirmed: true, mode: "existing" });
    expect(h.messages).toEqual(["success: Chrome Existing Profile 已接管"]);
    // A plain success carries neither metadata nor a message: no page.
    expect(h.docs).toEqual([]);
  });

  test("a result with only a message opens the fallback page", async () => {
    const h = harness({ results: { showManualConfig: launch({ message: "raw text", copyable: true }) } });
    await runConnectApp("anything", h.services);
    expect(h.docs).toHaveLength(1);
    expect(h.docs[0].chip).toBe("兼容模式");
    expect(h.docs[0].sections).toEqual([
      { kind: "raw", title: "后端返回内容", tone: "gray", text: "raw text", copyable: true },
    ]);
  });

  test.each<[string[] | null, string, number]>([
    [null, "info: 已取消选择 Electron 应用路径", 0],
    [[], "info: 已取消选择 Electron 应用路径", 0],
    [["/a", "/b"], "error: 仅支持选择单个应用路径", 0],
    [["/opt/app/app"], "success: Electron 应用已启动", 1],
  ])("Electron with the choice %j", async (files, message, calls) => {
    const h = harness({ files });
    await runConnectApp("electron", h.services);
    expect(h.messages).toEqual([message]);
    expect(h.launchers.launchElectronApp).toHaveBeenCalledTimes(calls);
    if (calls)
      expect(h.launchers.launchElectronApp).toHaveBeenCalledWith({
        path_to_application: "/opt/app/app",
        proxy_server: "localhost:9000",
      });
  });

  test("a file chooser that cannot open says why", async () => {
    const h = harness();
    h.services.chooseFile = () => Promise.reject("当前环境不支持选择本地应用路径");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await runConnectApp("electron", h.services);
    error.mockRestore();
    expect(h.messages).toEqual(["error: 当前环境不支持选择本地应用路径"]);
  });
});

const sectionTitles = (doc: ConnectDoc) => doc.sections.map((section) => `${section.kind}:${section.title}`);
const sectionNamed = (doc: ConnectDoc, title: string) =>
  doc.sections.find((section) => section.title === title) as DocSection;

describe("instructions pages", () => {
  test("terminal: the platform's run command, and on Linux what differs there", () => {
    const linux = buildConnectDoc("terminal-fresh", result({ metadata: TERMINAL_META }), "linux");
    expect(linux.chip).toBe("新建会话");
    expect(sectionTitles(linux)).toEqual([
      "checklist:前置条件",
      "steps:推荐操作顺序",
      "copy:当前平台启动脚本",
      "copy:运行信息",
      "note:补充说明",
      "note:Linux 上的差异",
    ]);
    const script = sectionNamed(linux, "当前平台启动脚本");
    expect(script.kind === "copy" && script.items[0]).toMatchObject({
      label: "macOS / Linux 运行脚本",
      value: "'/h/.vantrel/run.sh'",
      display: "terminal",
    });
    const steps = sectionNamed(linux, "推荐操作顺序");
    expect(steps.kind === "steps" && steps.items[1].title).toBe("必要时手动执行 macOS / Linux 脚本");

    const windows = buildConnectDoc(
      "terminal-existing",
      result({ metadata: { ...TERMINAL_META, commands: null } }),
      "windows",
    );
    expect(windows.chip).toBe("复用会话");
    const winScript = sectionNamed(windows, "当前平台启动脚本");
    expect(winScript.kind === "copy" && winScript.items[0]).toMatchObject({
      label: "Windows PowerShell 运行脚本",
      value: "C:\\run.ps1",
    });
    expect(sectionTitles(windows)).not.toContain("note:Linux 上的差异");
  });

  test.each<[string, Record<string, unknown>]>([
    ["terminal-fresh", { ...TERMINAL_META, proxyPort: "9000" }],
    ["terminal-fresh", { ...TERMINAL_META, certPath: undefined }],
    ["docker", { ...DOCKER_META, composeSnippet: 3 }],
    ["android", { ...MOBILE_META, deviceType: "windows-phone" }],
    ["anything", { ...MANUAL_META, supportedTools: ["curl", 3] }],
    ["anything", { ...MANUAL_META, envVars: [] }],
  ])("%s with metadata missing or of the wrong type falls back", (id, metadata) => {
    const doc = buildConnectDoc(id as never, result({ message: "m", metadata: metadata as never }), "linux");
    expect(doc.chip).toBe("兼容模式");
  });

  test("without a message the fallback page says there is nothing more", () => {
    const doc = buildConnectDoc("docker", result({ metadata: { kind: "docker" } }), "linux");
    expect(doc.summary).toBe("当前动作未返回结构化文档数据。");
    expect(doc.sections).toEqual([
      {
        kind: "note",
        title: "暂无可展示的说明",
        tone: "gray",
        description: "动作已经执行，但当前没有更多结构化配置内容可展示。",
        items: [],
      },
    ]);
  });

  test("mobile: steps per device, a QR code of the certificate in the last step", () => {
    const doc = buildConnectDoc("ios", result({ metadata: { ...MOBILE_META, deviceType: "ios" } }), "macos");
    expect(doc.chip).toBe("iOS 接入");
    const steps = sectionNamed(doc, "配置步骤");
    expect(steps.kind === "steps" && steps.items.map((step) => step.qrValue ?? null)).toEqual([
      null,
      null,
      "http://192.168.1.5:9000/cert",
    ]);
    const values = sectionNamed(doc, "需要填写的关键值");
    expect(values.kind === "copy" && values.items.map((item) => [item.label, item.value])).toEqual([
      ["代理主机", "192.168.1.5"],
      ["代理端口", "9000"],
      ["主机:端口", "192.168.1.5:9000"],
      ["证书下载地址", "http://192.168.1.5:9000/cert"],
    ]);
  });

  test("manual: empty variables dropped, default tools, the export lines", () => {
    const doc = buildConnectDoc("anything", result({ metadata: MANUAL_META }), "linux");
    const env = sectionNamed(doc, "环境变量");
    expect(env.kind === "copy" && env.items.map((item) => item.value)).toEqual([
      "export HTTP_PROXY=http://127.0.0.1:9000",
    ]);
    const tools = sectionNamed(doc, "典型适用场景");
    expect(tools.kind === "note" && tools.items).toEqual([
      "curl / wget",
      "包管理器",
      "IDE",
      "其它支持 HTTP 代理的应用",
    ]);
  });

  test("proxy on loopback: devices get a note instead of an address; local tools 127.0.0.1", () => {
    const LAN_IP = "192.168.1.5";
    const mobile = buildConnectDoc("android", result({ metadata: MOBILE_META }), "linux", false);
    expect(JSON.stringify(mobile)).not.toContain(LAN_IP);
    const lanOff = sectionNamed(mobile, "先开启局域网监听");
    expect(lanOff.kind === "note" && lanOff.description).toContain("仅监听本地 (127.0.0.1)");
    const lanMeta = {
      ...MANUAL_META,
      httpProxy: `http://${LAN_IP}:9000`,
      envVars: { HTTP_PROXY: `http://${LAN_IP}:9000` },
    };
    const manual = buildConnectDoc("anything", result({ metadata: lanMeta }), "linux", false);
    expect(JSON.stringify(manual)).not.toContain(LAN_IP);
    const env = sectionNamed(manual, "环境变量");
    expect(env.kind === "copy" && env.items.map((item) => item.value)).toEqual([
      "export HTTP_PROXY=http://127.0.0.1:9000",
    ]);
    // Listening on the LAN: devices get its address, local tools still loopback.
    const shared = buildConnectDoc("anything", result({ metadata: lanMeta }), "linux", true);
    const addresses = sectionNamed(shared, "代理地址");
    expect(addresses.kind === "copy" && addresses.items.map((item) => [item.label, item.value])).toEqual([
      ["本机代理地址", "http://127.0.0.1:9000"],
      ["局域网代理地址", `http://${LAN_IP}:9000`],
      ["HTTP 代理 URL", "http://127.0.0.1:9000"],
      ["Root CA 下载地址", `http://${LAN_IP}:9000/cert`],
    ]);
  });

  test("Docker on Linux names host-gateway", () => {
    const doc = buildConnectDoc("docker", result({ metadata: DOCKER_META }), "linux");
    const linux = sectionNamed(doc, "Linux 上的差异");
    expect(linux.kind === "note" && linux.items[0]).toContain("--add-host=host.docker.internal:host-gateway");
    const notes = sectionNamed(doc, "注意事项");
    expect(notes.kind === "note" && notes.items).toEqual([
      "容器内使用 host.docker.internal 访问宿主机代理服务。",
      "当前建议代理地址：http://host.docker.internal:9000",
    ]);
  });

  test("copy texts and terminal prompts", () => {
    expect(
      copySectionText([
        { id: "a", label: "A", value: "1" },
        { id: "b", label: "B", value: "2\n3" },
      ]),
    ).toBe("A\n1\n\nB\n2\n3");
    expect(terminalPrompt({ label: "Windows PowerShell 运行脚本", value: "x" })).toBe("PS>");
    expect(terminalPrompt({ label: "script", value: "C:\\A.PS1" })).toBe("PS>");
    expect(terminalPrompt({ label: "docker run", value: "docker run" })).toBe("$");
  });
});

test("the dialog's entries by category", () => {
  expect(groupedOptions().map((group) => [group.label, group.options.map((option) => option.id)])).toEqual([
    ["桌面端", ["chrome", "chrome-global", "electron", "docker"]],
    ["终端", ["terminal-fresh", "terminal-existing"]],
    ["移动端", ["android", "ios"]],
    ["其他", ["anything"]],
  ]);
  expect(CONNECT_APP_OPTIONS).toHaveLength(9);
});
