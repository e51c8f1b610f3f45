// The footer's feedback dialog; what was typed stays when it closes.
import { useState } from 'react';
import { FeedbackDialog } from './FeedbackDialog';

export function useFeedback() {
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [feedbackText, setFeedbackText] = useState('');
  const [feedbackCopied, setFeedbackCopied] = useState(false);
  const dialog = feedbackOpen ? (
    <FeedbackDialog
      text={feedbackText}
      copied={feedbackCopied}
      onText={setFeedbackText}
      onCopied={setFeedbackCopied}
      onClose={() => setFeedbackOpen(false)}
    />
  ) : null;
  return { open: () => setFeedbackOpen(true), dialog };
}
