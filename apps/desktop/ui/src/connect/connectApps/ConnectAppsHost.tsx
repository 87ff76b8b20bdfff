// What a connect-app run may show beside the dialog: its yes/no question and
// its instructions page. Runs from the palette show them too.
import { AlertDialog, Button, Flex } from "@radix-ui/themes";
import { Suspense } from "react";

import { useConnectRunStore } from "./useConnectAppExecutor";
import { lazyPart } from "../../ui/lazyPart";
import { useOpenedOnce } from "../../ui/openedOnce";

const ConnectDocDialog = lazyPart(() =>
  import("./ConnectDocDialog").then((module) => ({ default: module.ConnectDocDialog })),
);

export function ConnectAppsHost() {
  const doc = useConnectRunStore((state) => state.doc);
  const closeDoc = useConnectRunStore((state) => state.closeDoc);
  const question = useConnectRunStore((state) => state.question);
  const askedOnce = useOpenedOnce(question !== null);
  return (
    <>
      {doc !== null && (
        <Suspense fallback={null}>
          <ConnectDocDialog doc={doc} onClose={closeDoc} />
        </Suspense>
      )}
      {askedOnce && (
        <AlertDialog.Root open={question !== null} onOpenChange={(open) => !open && question?.answer(false)}>
          <AlertDialog.Content maxWidth="440px" data-testid="connect-question">
            <AlertDialog.Title>{question?.title}</AlertDialog.Title>
            <AlertDialog.Description size="2">{question?.text}</AlertDialog.Description>
            <Flex gap="3" mt="4" justify="end">
              <Button variant="soft" color="gray" onClick={() => question?.answer(false)}>
                否
              </Button>
              <Button color="amber" onClick={() => question?.answer(true)}>
                是
              </Button>
            </Flex>
          </AlertDialog.Content>
        </AlertDialog.Root>
      )}
    </>
  );
}
