// "自定义重试": attempts and interval for a resend of one session.
import { Button, Dialog, Flex, Text, TextField } from "@radix-ui/themes";
import { useState } from "react";
import { toast } from "sonner";

import { findRow } from "../models/session";
import type { CustomRetryRequest } from "./customRetryStore";
import { useCustomRetryStore } from "./customRetryStore";
import { checkRetryNumbers, executeRequestRetry, reportRetry } from "./retry";

const digits = (text: string) => text.replace(/\D/g, "");

export default function CustomRetryDialog({ request }: { request: CustomRetryRequest }) {
  const close = useCustomRetryStore((state) => state.close);
  const [attempts, setAttempts] = useState(String(request.attempts ?? 3));
  const [interval, setWait] = useState(String(request.intervalMs ?? 0));
  const [running, setRunning] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  const start = async () => {
    const count = attempts === "" ? NaN : Number(attempts);
    const wait = interval === "" ? NaN : Number(interval);
    const invalid = checkRetryNumbers(count, wait);
    if (invalid) {
      setProblem(invalid);
      return;
    }
    const session = findRow(request.session.id);
    if (!session) {
      toast.error("请求不存在，无法执行重试");
      return;
    }
    setRunning(true);
    try {
      reportRetry(await executeRequestRetry({ session, proxy: request.proxy, attempts: count, intervalMs: wait }));
    } catch (error) {
      console.error("执行重试失败", error);
      toast.error(error instanceof Error && error.message ? error.message : "执行重试失败");
    } finally {
      setRunning(false);
      close();
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && !running && close()}>
      <Dialog.Content maxWidth="420px" aria-describedby={undefined} data-testid="custom-retry-dialog">
        <Dialog.Title>自定义重试</Dialog.Title>
        <Flex direction="column" gap="3">
          <label>
            <Text size="2">重试次数</Text>
            <TextField.Root
              inputMode="numeric"
              value={attempts}
              disabled={running}
              onChange={(event) => setAttempts(digits(event.target.value))}
              aria-label="重试次数"
            />
            <Text size="1" color="gray">
              1-100
            </Text>
          </label>
          <label>
            <Text size="2">重试间隔(ms)</Text>
            <TextField.Root
              inputMode="numeric"
              value={interval}
              disabled={running}
              onChange={(event) => setWait(digits(event.target.value))}
              aria-label="重试间隔(ms)"
            />
            <Text size="1" color="gray">
              0-60000
            </Text>
          </label>
          {problem && (
            <Text size="1" color="red" role="alert">
              {problem}
            </Text>
          )}
          <Flex gap="2" justify="end">
            <Button variant="soft" color="gray" disabled={running} onClick={close}>
              取消
            </Button>
            <Button loading={running} onClick={() => void start()}>
              开始重试
            </Button>
          </Flex>
        </Flex>
      </Dialog.Content>
    </Dialog.Root>
  );
}
