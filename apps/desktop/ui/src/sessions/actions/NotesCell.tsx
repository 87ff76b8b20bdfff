import { Button, Flex, Popover, Text, TextArea } from "@radix-ui/themes";
import { useRef, useState } from "react";
import type { KeyboardEvent, RefObject, SyntheticEvent } from "react";

import type { SessionRow } from "../../models/session";
import { marksOf, updateSessionMarks } from "./marks";

const keepInside = (event: SyntheticEvent) => event.stopPropagation();

// The "备注" column's cell: the row's note; a click opens its editor.
export function NotesCell({ session }: { session: SessionRow }) {
  const stored = (marksOf(session).note ?? "").trim();
  const [open, setOpen] = useState(false);
  const [draft, setDraft] = useState(stored);
  const [saving, setSaving] = useState(false);
  const cell = useRef<HTMLSpanElement>(null);
  const shown = stored === "" ? "-" : stored;

  const openChange = (next: boolean) => {
    if (next) setDraft(stored);
    setOpen(next);
  };

  const save = async () => {
    if (saving) return;
    const text = draft.trim();
    if (text === stored) {
      setOpen(false);
      return;
    }
    setSaving(true);
    // An empty note clears it; the editor stays open with the text when the
    // backend refused, so nothing typed is lost.
    const done = await updateSessionMarks(session.id, { note: text }, "更新备注失败");
    setSaving(false);
    if (done) setOpen(false);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void save();
    }
  };

  // The editor is built only while open, so a row costs little.
  return (
    <>
      <Text
        ref={cell}
        as="span"
        size="1"
        title={shown}
        data-testid="session-notes-cell"
        onClick={() => openChange(true)}
        style={{
          cursor: "pointer",
          display: "block",
          overflow: "hidden",
          textOverflow: "ellipsis",
          whiteSpace: "nowrap",
        }}
      >
        {shown}
      </Text>
      {open && (
        <Popover.Root open onOpenChange={openChange}>
          <Popover.Anchor virtualRef={cell as RefObject<HTMLSpanElement>} />
          <Popover.Content
            width="260px"
            size="1"
            onClick={keepInside}
            onKeyDown={keepInside}
            onContextMenu={keepInside}
          >
            <Flex direction="column" gap="2">
              <Text size="2" weight="bold">
                备注
              </Text>
              <TextArea
                rows={4}
                placeholder="添加备注..."
                value={draft}
                onChange={(event) => setDraft(event.target.value)}
                onKeyDown={onKeyDown}
                autoFocus
              />
              <Flex gap="2" justify="end">
                <Popover.Close>
                  <Button size="1" variant="soft" color="gray">
                    取消
                  </Button>
                </Popover.Close>
                <Button size="1" disabled={saving || draft.trim() === stored} onClick={() => void save()}>
                  {saving ? "保存中..." : "保存"}
                </Button>
              </Flex>
            </Flex>
          </Popover.Content>
        </Popover.Root>
      )}
    </>
  );
}
