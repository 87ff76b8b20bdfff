import "./settings.css";

import { Tabs } from "@radix-ui/themes";
import { useEffect, useState } from "react";

import { useI18n } from "../../models/preferences/I18nProvider";
import { useProxyStore } from "../../models/proxyStore";
import { currentWindow, isMac } from "../../platform/shell";
import { startWindowDrag, WindowControls } from "../../ui/WindowControls";
import { Advanced } from "./Advanced";
import { Appearance } from "./Appearance";
import { General } from "./General";
import { Shortcuts } from "./Shortcuts";

export const SETTINGS_TABS = ["general", "appearance", "shortcuts", "advanced"] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

function isSettingsTab(value: string): value is SettingsTab {
  return (SETTINGS_TABS as readonly string[]).includes(value);
}

// The settings window: one tab strip over the four tabs, "General" first.
export function Settings() {
  const { t } = useI18n();
  const [tab, setTab] = useState<SettingsTab>("general");

  useEffect(() => {
    void useProxyStore.getState().getProxyConfig();
  }, []);

  const title = t(`settings.tabs.${tab}`);
  useEffect(() => {
    currentWindow()
      .setTitle(title)
      .catch((error: unknown) => console.error("Failed to set the window title:", error));
  }, [title]);

  return (
    <Tabs.Root
      className="settings"
      value={tab}
      onValueChange={(value) => {
        if (isSettingsTab(value)) setTab(value);
      }}
    >
      <header className={`settings-strip${isMac() ? " mac" : ""}`} data-drag-region onMouseDown={startWindowDrag}>
        <Tabs.List className="settings-tabs">
          {SETTINGS_TABS.map((id) => (
            <Tabs.Trigger key={id} value={id}>
              {t(`settings.tabs.${id}`)}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
        <div className="settings-strip-spacer" />
        <WindowControls maximizable={false} />
      </header>
      <div className="settings-body">
        <Tabs.Content value="general">
          <General />
        </Tabs.Content>
        <Tabs.Content value="appearance">
          <Appearance />
        </Tabs.Content>
        <Tabs.Content value="shortcuts">
          <Shortcuts />
        </Tabs.Content>
        <Tabs.Content value="advanced">
          <Advanced />
        </Tabs.Content>
      </div>
    </Tabs.Root>
  );
}
