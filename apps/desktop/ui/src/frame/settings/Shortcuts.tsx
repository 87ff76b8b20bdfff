import { Button, Card, Flex, Heading, Kbd, Text } from "@radix-ui/themes";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import { useI18n } from "../../models/preferences/I18nProvider";
import { isMac } from "../../platform/shell";
import type { ShortcutId } from "../shortcuts/shortcuts";
import { SHORTCUT_DEFINITIONS, formatShortcutDisplay, getShortcutBindingFromEvent } from "../shortcuts/shortcuts";
import { useShortcutPreferences } from "../shortcuts/useShortcutPreferences";

export function Shortcuts() {
  const { t } = useI18n();
  const { bindings, isLoading, updateShortcut, resetShortcut, resetAllShortcuts } = useShortcutPreferences();
  const [recording, setRecording] = useState<ShortcutId | null>(null);
  const storing = useRef(false);
  const mac = isMac();

  // While a row records, every key press is the new binding's: the listener
  // runs first (capture phase) and nothing else sees the press.
  useEffect(() => {
    if (recording === null) return;
    const conflict = t("settings.shortcuts.messages.conflict");
    const needsModifier = t("settings.shortcuts.messages.needsModifier");
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.repeat || storing.current) return;
      if (event.key === "Escape") {
        setRecording(null);
        return;
      }
      const binding = getShortcutBindingFromEvent(event);
      if (!binding) return;
      storing.current = true;
      updateShortcut(recording, binding)
        .then(
          (outcome) => {
            if (outcome.ok) setRecording(null);
            else toast.error(outcome.error === "needs-modifier" ? needsModifier : conflict);
          },
          () => toast.error(conflict),
        )
        .finally(() => {
          storing.current = false;
        });
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording, t, updateShortcut]);

  const reset = (id: ShortcutId) => {
    if (recording === id) setRecording(null);
    resetShortcut(id).catch(() => {});
  };
  const resetAll = () => {
    setRecording(null);
    resetAllShortcuts().catch(() => {});
  };

  if (isLoading) {
    return (
      <div className="settings-tab">
        <Text size="2" color="gray">
          {t("settings.shortcuts.loading")}
        </Text>
      </div>
    );
  }

  return (
    <div className="settings-tab" data-testid="settings-shortcuts">
      <Card>
        <Flex align="center" justify="between" gap="4">
          <div>
            <Heading as="h3" size="3">
              {t("settings.shortcuts.summaryTitle")}
            </Heading>
            <Text as="p" size="2" color="gray">
              {t("settings.shortcuts.scope")}
            </Text>
          </div>
          <Button variant="soft" color="gray" onClick={resetAll}>
            {t("settings.shortcuts.resetAll")}
          </Button>
        </Flex>
      </Card>

      {recording !== null && (
        <Card className="shortcut-recording" data-testid="shortcut-recording">
          <Text as="p" size="2" weight="bold">
            {t("settings.shortcuts.recording")}
          </Text>
          <Text as="p" size="1" color="gray">
            {t("settings.shortcuts.recordingHint")}
          </Text>
        </Card>
      )}

      <section className="settings-section">
        <Heading as="h3" size="3" mb="2">
          {t("settings.shortcuts.listTitle")}
        </Heading>
        <div className="shortcut-list" role="list">
          {SHORTCUT_DEFINITIONS.map((definition) => {
            const isRecording = recording === definition.id;
            return (
              <div className="shortcut-row" role="listitem" key={definition.id} data-shortcut={definition.id}>
                <div className="shortcut-label">
                  <Text as="p" size="2">
                    {t(definition.labelKey)}
                  </Text>
                  <Text as="p" size="1" color="gray">
                    {t("settings.shortcuts.defaultValue")}
                    {formatShortcutDisplay(definition.defaultBinding, mac)}
                  </Text>
                </div>
                <Flex align="center" gap="2">
                  {isRecording ? (
                    <Text size="2" color="amber" data-testid="shortcut-binding">
                      {t("settings.shortcuts.recording")}
                    </Text>
                  ) : (
                    <Kbd size="3" data-testid="shortcut-binding">
                      {formatShortcutDisplay(bindings[definition.id], mac)}
                    </Kbd>
                  )}
                  <Button
                    size="1"
                    variant={isRecording ? "solid" : "soft"}
                    onClick={() => setRecording(isRecording ? null : definition.id)}
                  >
                    {isRecording ? t("settings.shortcuts.cancel") : t("settings.shortcuts.record")}
                  </Button>
                  <Button size="1" variant="ghost" color="gray" onClick={() => reset(definition.id)}>
                    {t("settings.shortcuts.reset")}
                  </Button>
                </Flex>
              </div>
            );
          })}
        </div>
      </section>
    </div>
  );
}
