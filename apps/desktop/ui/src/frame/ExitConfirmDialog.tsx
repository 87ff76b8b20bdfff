import { AlertDialog, Button, Checkbox, Flex, Text } from "@radix-ui/themes";
import { useEffect, useRef, useState } from "react";

import { isSessionSaved } from "../sessions/saved";
import { useSessionStore } from "../sessions/sessionStore";
import { commands, runOk } from "../platform/commands";
import type { RunOptions } from "../platform/commands";
import { currentLabel, listenInEffect } from "../platform/events";
import { getPreferenceStore } from "../platform/store";
import { useOpenedOnce } from "../ui/openedOnce";

export const SKIP_EXIT_CONFIRM_KEY = "behavior.skipExitConfirm";

// The exit answer failing is only logged.
const EXIT_FAILED: RunOptions = { fallback: "确认退出失败", report: "console" };

// Answers the shell's exit request in the main window: at once when there is
// nothing to lose or the user said not to ask, else after asking.
export function ExitConfirmDialog() {
  const isMain = currentLabel() === "main";
  const [open, setOpen] = useState(false);
  const [dontAsk, setDontAsk] = useState(false);
  const [busy, setBusy] = useState(false);
  const skip = useRef(false);
  const askedOnce = useOpenedOnce(open);

  useEffect(() => {
    if (!isMain) return;
    getPreferenceStore()
      .then((store) => store.get<unknown>(SKIP_EXIT_CONFIRM_KEY))
      .then((value) => {
        skip.current = value === true;
      })
      .catch((error: unknown) => console.error("Failed to read the exit setting:", error));
  }, [isMain]);

  useEffect(() => {
    if (!isMain) return;
    return listenInEffect("app-exit-requested", () => {
      const unsaved = useSessionStore.getState().sessions.some((session) => !isSessionSaved(session));
      if (skip.current || !unsaved) {
        void runOk(commands.confirmExit(), EXIT_FAILED);
        return;
      }
      setDontAsk(false);
      setOpen(true);
    });
  }, [isMain]);

  const confirm = async () => {
    if (busy) return;
    setBusy(true);
    try {
      if (dontAsk) {
        const store = await getPreferenceStore();
        await store.set(SKIP_EXIT_CONFIRM_KEY, true);
        await store.save();
        skip.current = true;
      }
      await runOk(commands.confirmExit(), EXIT_FAILED);
    } catch (error) {
      console.error("确认退出失败:", error);
    } finally {
      setBusy(false);
    }
  };

  if (!isMain || !askedOnce) return null;
  return (
    <AlertDialog.Root open={open} onOpenChange={setOpen}>
      <AlertDialog.Content maxWidth="420px">
        <AlertDialog.Title>确认退出</AlertDialog.Title>
        <AlertDialog.Description size="2">您的记录请求/响应数据将会丢失。</AlertDialog.Description>
        <Text as="label" size="2" mt="3" style={{ display: "flex", gap: 8, alignItems: "center" }}>
          <Checkbox checked={dontAsk} onCheckedChange={(value) => setDontAsk(value === true)} />
          不再询问
        </Text>
        <Flex gap="3" mt="4" justify="end">
          <AlertDialog.Cancel>
            <Button variant="soft" color="gray">
              取消
            </Button>
          </AlertDialog.Cancel>
          <Button color="red" loading={busy} onClick={() => void confirm()}>
            确认退出
          </Button>
        </Flex>
      </AlertDialog.Content>
    </AlertDialog.Root>
  );
}
