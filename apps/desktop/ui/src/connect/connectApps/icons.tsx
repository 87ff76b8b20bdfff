import { CodeIcon, CubeIcon, DesktopIcon, GlobeIcon, Link2Icon, MobileIcon } from "@radix-ui/react-icons";
import type { ComponentType } from "react";

import type { ConnectAppId } from "./options";

export const CONNECT_APP_ICONS: Record<ConnectAppId, ComponentType<{ width?: number; height?: number }>> = {
  chrome: GlobeIcon,
  "chrome-global": GlobeIcon,
  electron: DesktopIcon,
  docker: CubeIcon,
  "terminal-fresh": CodeIcon,
  "terminal-existing": CodeIcon,
  android: MobileIcon,
  ios: MobileIcon,
  anything: Link2Icon,
};
