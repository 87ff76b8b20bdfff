// Running one connect-app entry: the proxy first (started when it is off),
// then the entry's launcher command, its message, and its instructions page.
// Everything the run reaches is handed in, so each path is testable.
import type {
  AutomaticSetupParams,
  ChromeParams,
  DockerParams,
  ElectronAppParams,
  LaunchResult,
  ManualConfigParams,
  MobileConfigParams,
  Result,
} from "../../platform/bindings";
import { readResult } from "../../platform/result";
import { buildConnectDoc, resultHasContent } from "./docs";
import type { ConnectDoc, DocPlatform, DocSection } from "./docs";
import { amberNote, TERMINAL_NOT_STARTED } from "./docLinux";
import { connectAppOption, proxyConfigParams, proxyServerText } from "./options";
import type { ConnectAppId } from "./options";

export const PROXY_START_FAILED = "代理启动失败，请稍后重试";
export const RUN_FAILED = "启动失败";
export const NOT_IMPLEMENTED = "该功能暂未实现";
export const CHROME_CLOSE_TITLE = "检测到已有 Chrome 进程";
export const CHROME_CLOSE_QUESTION = "检测到已有 Chrome 进程。是否关闭并重新启动以接管默认配置？";
export const ELECTRON_PICK_TITLE = "选择 Electron 可执行文件或 .app";

type Launch = Promise<Result<LaunchResult, string>>;

export interface ConnectLaunchers {
  launchChrome: (params: ChromeParams) => Launch;
  launchElectronApp: (params: ElectronAppParams) => Launch;
  launchDocker: (params: DockerParams) => Launch;
  launchAutomaticSetup: (params: AutomaticSetupParams) => Launch;
  prepareExistingTerminalSetup: (params: AutomaticSetupParams) => Launch;
  showMobileConfig: (params: MobileConfigParams) => Launch;
  showManualConfig: (params: ManualConfigParams) => Launch;
}

export interface ConnectServices {
  // The running proxy's port, or null when it is off.
  runningPort: () => number | null;
  // Starts the proxy; the port it listens on, or undefined when it did not start.
  startProxy: () => Promise<number | undefined>;
  launchers: ConnectLaunchers;
  // A yes/no question; true for yes.
  confirm: (title: string, question: string) => Promise<boolean>;
  // The chosen paths, or null when the chooser was cancelled.
  chooseFile: (title: string) => Promise<string[] | null>;
  success: (text: string) => void;
  info: (text: string) => void;
  error: (text: string) => void;
  openDoc: (doc: ConnectDoc) => void;
  platform: DocPlatform;
  // Whether the proxy listens on the LAN (devices get its LAN address only then).
  lanListening: () => boolean;
}

// A failure with the text the user sees.
class RunFailure extends Error {}

function textOr(text: string | null | undefined, fallback: string): string {
  return typeof text === "string" && text.trim() !== "" ? text : fallback;
}

// The launcher's result when it succeeded; a failure with the backend's text
// (or `fallback`) otherwise. `commandFallback` is the text of a command
// error without text, when it differs.
function succeeded(result: Result<LaunchResult, string>, fallback: string, commandFallback = fallback): LaunchResult {
  const read = readResult(result, commandFallback);
  if (!read.ok) throw new RunFailure(read.error);
  if (!read.data.success) throw new RunFailure(textOr(read.data.error ?? read.data.message, fallback));
  return read.data;
}

async function proxyPort(services: ConnectServices): Promise<number> {
  const running = services.runningPort();
  if (running !== null) return running;
  const started = await services.startProxy();
  if (typeof started !== "number" || !(started > 0)) throw new RunFailure(PROXY_START_FAILED);
  return started;
}

export async function runConnectApp(id: string, services: ConnectServices): Promise<void> {
  const option = connectAppOption(id);
  if (!option) return;
  const appId: ConnectAppId = option.id;
  const showDoc = (result: LaunchResult, shownAs: ConnectAppId = appId, notice?: DocSection) => {
    if (!resultHasContent(result)) return;
    const doc = buildConnectDoc(shownAs, result, services.platform, services.lanListening());
    services.openDoc(notice ? { ...doc, sections: [notice, ...doc.sections] } : doc);
  };
  try {
    const port = await proxyPort(services);
    const proxy_config = proxyConfigParams(port);
    const proxy_server = proxyServerText(port);
    const { launchers } = services;
    switch (appId) {
      case "chrome": {
        const result = await launchers.launchChrome({
          profile: "Vantrel",
          proxy_server,
          mode: null,
          close_confirmed: null,
          url: null,
        });
        succeeded(result, "启动 Chrome 失败");
        services.success("Chrome 已启动");
        return;
      }
      case "chrome-global": {
        const params: ChromeParams = {
          profile: "Default",
          proxy_server,
          mode: "existing",
          close_confirmed: false,
          url: null,
        };
        let result = await launchers.launchChrome(params);
        const first = readResult(result, "");
        if (first.ok && !first.data.success && first.data.code === "close_confirm_required") {
          if (!(await services.confirm(CHROME_CLOSE_TITLE, CHROME_CLOSE_QUESTION))) {
            services.info("已取消接管 Existing Profile");
            return;
          }
          result = await launchers.launchChrome({ ...params, close_confirmed: true });
        }
        const data = succeeded(result, "接管 Existing Profile 失败", "启动 Chrome 失败");
        services.success("Chrome Existing Profile 已接管");
        showDoc(data);
        return;
      }
      case "terminal-fresh": {
        let data: LaunchResult;
        try {
          data = succeeded(await launchers.launchAutomaticSetup({ proxy_config, shell: null }), "启动终端失败");
        } catch (failure) {
          // No terminal could start: the scripts still work in one the user opens.
          if (!(failure instanceof RunFailure)) throw failure;
          services.error(failure.message);
          const scripts = readResult(await launchers.prepareExistingTerminalSetup({ proxy_config, shell: null }), "");
          if (scripts.ok && scripts.data.success) {
            showDoc(scripts.data, "terminal-existing", amberNote("终端没有启动", TERMINAL_NOT_STARTED));
          }
          return;
        }
        services.success("Fresh Terminal 已启动");
        showDoc(data);
        return;
      }
      case "terminal-existing": {
        const data = succeeded(
          await launchers.prepareExistingTerminalSetup({ proxy_config, shell: null }),
          "生成终端脚本失败",
        );
        services.success("Existing Terminal 脚本已生成");
        showDoc(data);
        return;
      }
      case "electron": {
        const paths = await services.chooseFile(ELECTRON_PICK_TITLE);
        if (paths === null || paths.length === 0) {
          services.info("已取消选择 Electron 应用路径");
          return;
        }
        if (paths.length > 1) throw new RunFailure("仅支持选择单个应用路径");
        succeeded(
          await launchers.launchElectronApp({ path_to_application: paths[0], proxy_server }),
          "启动 Electron 失败",
        );
        services.success("Electron 应用已启动");
        return;
      }
      case "docker": {
        const data = succeeded(await launchers.launchDocker({ proxy_config }), "Docker 配置失败");
        services.success("Docker 接入说明已准备");
        showDoc(data);
        return;
      }
      case "android":
      case "ios": {
        const data = succeeded(await launchers.showMobileConfig({ type: appId, proxy_config }), "移动端配置失败");
        services.success("移动端配置已生成");
        showDoc(data);
        return;
      }
      case "anything": {
        const data = succeeded(await launchers.showManualConfig({ proxy_config }), "手动配置失败");
        services.success("通用代理配置已生成");
        showDoc(data);
        return;
      }
      default:
        services.info(NOT_IMPLEMENTED);
    }
  } catch (error) {
    if (error instanceof RunFailure) services.error(error.message);
    else {
      console.error("连接应用失败:", error);
      services.error(typeof error === "string" ? textOr(error, RUN_FAILED) : RUN_FAILED);
    }
  }
}
