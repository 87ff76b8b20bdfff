import { TrashIcon } from "@radix-ui/react-icons";
import { AlertDialog, IconButton, Tooltip } from "@radix-ui/themes";
import { useState } from "react";

import { clearUnsaved } from "./cleanup";
import { ConfirmActions } from "../../ui/ConfirmActions";

// The filter bar's trash button: after a confirmation it clears every
// session the user did not keep.
export function ClearSessionsButton() {
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    try {
      await clearUnsaved();
    } finally {
      setBusy(false);
    }
  };
  return (
    <AlertDialog.Root>
      <Tooltip content="清理">
        <AlertDialog.Trigger>
          <IconButton
            size="1"
            variant="ghost"
            color="gray"
            aria-label="清理"
            disabled={busy}
            data-testid="clear-sessions"
          >
            <TrashIcon />
          </IconButton>
        </AlertDialog.Trigger>
      </Tooltip>
      <AlertDialog.Content maxWidth="360px" size="2" aria-describedby={undefined}>
        <AlertDialog.Title size="3">确定要清理所有记录吗？</AlertDialog.Title>
        <ConfirmActions label="确定" onConfirm={() => void confirm()} />
      </AlertDialog.Content>
    </AlertDialog.Root>
  );
}
